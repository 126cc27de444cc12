// The operator's commands on the server as a whole: its status, shutdown,
// save, restart and reload.
#include "control/command_call.h"

#include <iterator>
#include <optional>
#include <string_view>

#include "app/startup.h"
#include "common/daemon_log.h"
#include "config/settings_file.h"
#include "config/templates.h"
#include "control/json_text.h"
#include "control/message_text.h"
#include "conversation/members.h"
#include "conversation/names.h"
#include "conversation/rows.h"
#include "forum/form_fields.h"
#include "forum/forum_list.h"
#include "forum/message_store.h"
#include "forum/moderation.h"
#include "history/history.h"
#include "net/address_text.h"
#include "server/bans.h"
#include "stats/statistics.h"

namespace gabbleton::control_commands {

// One statistics figure as the window labels it, with the unit the window
// or the statistics page gives it.
struct StatisticsLine {
  std::string StatisticsDisplay::*text;
  const char* label;
  const char* unit;      // "" for a count
  const char* jsonName;
};

// In the window's order: its left column, then its right one.
const StatisticsLine StatisticsLines[] = {
    {&StatisticsDisplay::TotalConnectionCounter, "Total Server Connections", "", "totalConnections"},
    {&StatisticsDisplay::ConnectionsPer, "Connections per Hour", "", "connectionsPerHour"},
    {&StatisticsDisplay::AvgResponseCounter, "Average Response Time", "s", "averageResponseSeconds"},
    {&StatisticsDisplay::TotalVisitorsCounter, "Total Visitors", "", "totalVisitors"},
    {&StatisticsDisplay::TotalVisitorsTimeCounter, "Average Visitor Stay", "s",
     "averageVisitorStaySeconds"},
    {&StatisticsDisplay::CurrentVisitorCounter, "Current Visitor Count", "", "currentVisitors"},
    {&StatisticsDisplay::PeakVisitorCount, "Peak Visitor Count", "", "peakVisitors"},
    {&StatisticsDisplay::MegTransmittedCounter, "Data Transmitted", "MB", "megabytesTransmitted"},
    {&StatisticsDisplay::BandWidthCounter, "Bandwidth consumed", "Kb/s", "bandwidthKbps"},
    {&StatisticsDisplay::InstantBytesTransmitted, "Instant Average Bytes Transmitted", "bytes",
     "instantBytesTransmitted"},
    {&StatisticsDisplay::InstantBandwidthUsed, "Instant Average Bandwidth Consumed", "Kb/s",
     "instantBandwidthKbps"},
    {&StatisticsDisplay::PeakBandwidthUsed, "Peak bandwidth", "Kb/s", "peakBandwidthKbps"},
};

// A display text with its unit. "X" is the window's mark for a figure no
// update has computed yet; a pattern shows 0 as nothing.
std::string FigureText(const std::string& text, const char* unit) {
  if (text == "X") return "not yet counted";
  std::string figure = text.empty() ? "0" : text;
  if (*unit != '\0') figure.append(" ").append(unit);
  return figure;
}

// "+0100" of a moment, the offset the server's clock had then.
std::string ZoneOf(DateTime t) { return NowText(t).substr(20); }


void Status(Call& call) {
  Server& server = call.server;
  const std::int64_t port = ToInt32(LeadingNumber(server.settings.PortNumber));
  const DateTime start = server.state.ServerStart;
  const std::int64_t uptime = SecondsBetween(server.state.ServerStart, server.clock.Now());
  const bool shutdown = server.panel.ShutdownTicked();
  if (call.json) {
    std::string statistics = "{";
    for (const StatisticsLine& s : StatisticsLines) {
      JsonMember(statistics, s.jsonName, JsonFigure(server.statistics.*s.text));
    }
    std::string object = "{";
    JsonMember(object, "version", JsonString(ServerVersionText));
    JsonMember(object, "port", JsonNumber(port));
    JsonMember(object, "runningSince", JsonString(IsoTimeText(start)));
    JsonMember(object, "uptimeSeconds", JsonNumber(uptime));
    JsonMember(object, "serverShutdown", JsonBool(shutdown));
    JsonMember(object, "statistics", statistics + "}");
    JsonMember(object, "logLinesLost", JsonNumber(server.state.LostLogLines));
    if (server.history) {
      JsonMember(object, "historyWritesFailed", JsonNumber(server.state.HistoryWritesFailed));
    }
    call.answer.lines.push_back(object + "}");
    return;
  }
  std::vector<std::string>& lines = call.answer.lines;
  lines.push_back(std::string("version: ") + ServerVersionText);
  lines.push_back("port: " + std::to_string(port));
  lines.push_back("running since: " + DateText(start, "mmmm dd, yyyy hh:nn:ss") + " " +
                  ZoneOf(start) + " (uptime " + std::to_string(uptime) + " s)");
  lines.push_back(std::string("server shutdown: ") + (shutdown ? "on" : "off"));
  for (const StatisticsLine& s : StatisticsLines) {
    lines.push_back(std::string(s.label) + ": " + FigureText(server.statistics.*s.text, s.unit));
  }
  lines.push_back("log lines lost: " + std::to_string(server.state.LostLogLines));
  if (server.history) {
    lines.push_back("history writes failed: " + std::to_string(server.state.HistoryWritesFailed));
  }
}

void Shutdown(Call& call) {
  const std::string& mode = call.args[0];
  if (mode != "on" && mode != "off") return Usage(call, "shutdown takes 'on' or 'off'");
  call.frontEnd.SetShutdown(mode == "on");
  Say(call, mode == "on" ? "server shutdown on: new connections are refused"
                         : "server shutdown off: accepting connections");
}

// Save's failure is a message box for the window; here it is the answer.
class CapturingPanel : public OperatorPanel {
 public:
  explicit CapturingPanel(OperatorPanel& panel) : panel_(panel) {}
  void Beep() override { panel_.Beep(); }
  void SetLight(std::uint32_t rgb) override { panel_.SetLight(rgb); }
  void ShowMessage(const std::string& text, MessageIcon, const std::string&) override {
    shown = text;
  }
  bool ShutdownTicked() override { return panel_.ShutdownTicked(); }
  void SetCaption(const std::string& caption) override { panel_.SetCaption(caption); }
  void SetServerUpLabel(const std::string& text) override { panel_.SetServerUpLabel(text); }
  void ShowStatistics(const StatisticsDisplay& display) override { panel_.ShowStatistics(display); }
  std::string shown;

 private:
  OperatorPanel& panel_;
};

void Save(Call& call) {
  CapturingPanel panel(call.server.panel);
  SettingsOnFile unrecorded;
  SettingsOnFile& onFile = call.context.onFile != nullptr ? *call.context.onFile : unrecorded;
  if (!SaveRunningSettings(call.server, onFile, panel)) {
    return Fail(call, OneLine(panel.shown.empty() ? "the settings could not be saved" : panel.shown));
  }
  Say(call, std::string("settings saved to ") + SettingsFileName);
}

void Restart(Call& call) {
  InitializeServer(call.server);
  call.frontEnd.SettingsChanged();
  call.frontEnd.StoresChanged();
  Say(call, "server restarted");
}

// Gabbleton.INI and the templates read again; participants, streams,
// messages and counters stay. The reload writes its own lines to the daemon
// log, each problem of a refused file among them.
void Reload(Call& call) {
  SettingsOnFile unrecorded;
  SettingsOnFile& onFile = call.context.onFile != nullptr ? *call.context.onFile : unrecorded;
  const ReloadResult result = ReloadSettings(call.server, onFile);
  LogReload(result, "ctl reload by " + call.context.caller);
  for (const std::string& line : result.lines) Say(call, line);
  if (!result.applied) return Fail(call, result.refusal);
  call.frontEnd.SettingsChanged();
  call.frontEnd.StoresChanged();
}

// Only the template texts change: every store keeps what it holds.
void ReloadTemplates(Call& call) {
  LoadTemplates(call.server.state, call.server.settings);
  Say(call, "templates reloaded");
}

}  // namespace gabbleton::control_commands
