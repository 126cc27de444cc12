#include "control/commands.h"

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

namespace gabbleton {

namespace {

constexpr const char* DefaultAdminName = "Administrator";  // the window's AdminUserName
// Message numbers run from 1 to this and then start again at 1.
constexpr std::int64_t LargestMessageNumber = 999999999;

struct Call {
  Server& server;
  ControlFrontEnd& frontEnd;
  bool json;
  std::vector<std::string> args;  // after the command's name
  ControlAnswer answer;
  const ControlContext& context;
  std::string done{};  // what the command did, in words, for the daemon log
};

void Fail(Call& call, std::string reason) {
  call.answer.ok = false;
  call.answer.error = std::move(reason);
}

// The command was written wrong (gabbleton ctl exits 2), as against refused.
void Usage(Call& call, std::string reason) {
  Fail(call, std::move(reason));
  call.answer.usage = true;
}

// A text the operator is told, in either form.
void Say(Call& call, const std::string& text) {
  if (call.done.empty()) call.done = text;
  if (call.json) {
    std::string object = "{";
    JsonMember(object, "message", JsonString(text));
    call.answer.lines.push_back(object + "}");
  } else {
    call.answer.lines.push_back(text);
  }
}

// The window's message box texts run over lines; the operator gets one.
std::string OneLine(std::string_view text) {
  std::string line;
  for (const char c : text) {
    if (c == '\n') continue;
    line.push_back(c == '\r' ? ' ' : c);
  }
  return line;
}

std::optional<std::int64_t> WholeNumber(std::string_view text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// A forum id of the list (and so of the stores), or a failure told.
std::optional<int> ListedForum(Call& call, std::string_view text) {
  const std::optional<std::int64_t> id = WholeNumber(text);
  const auto listed = static_cast<std::int64_t>(call.server.settings.ForumsList.size());
  if (!id || *id >= listed || *id >= StoreForums) {
    Fail(call, "no such forum: '" + std::string(text) + "' (see 'gabbleton ctl forums')");
    return std::nullopt;
  }
  return static_cast<int>(*id);
}

std::string Joined(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < to && i < words.size(); ++i) {
    if (i > from) text.push_back(' ');
    text.append(words[i]);
  }
  return text;
}

std::string MessageLine(const StoredMessage& message, MessageForm form) {
  switch (form) {
    case MessageForm::Plain: return PlainMessageLine(message);
    case MessageForm::Json: return JsonMessage(message);
    case MessageForm::Html: break;
  }
  // As the window's Forum Detail view shows it: the author and text as stored.
  return "[" + std::to_string(message.Number) + "] " + message.Display + " - " + message.Text;
}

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

// -- The commands ----------------------------------------------------------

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

// What a forum's template files are, told in words: "HEAD.htm, FOOT0.htm",
// "HEAD1.htm, no footer file", "no template files".
std::string TemplateFilesText(const std::string& header, const std::string& footer) {
  if (header.empty() && footer.empty()) return "no template files";
  return (header.empty() ? "no header file" : header) + ", " +
         (footer.empty() ? "no footer file" : footer);
}

std::string JsonPath(const std::string& path) { return path.empty() ? "null" : JsonString(path); }

// Each forum with the template files its pages are made with, found as a
// reload would find them now.
void Forums(Call& call) {
  const ServerState& state = call.server.state;
  const std::vector<std::string>& forums = call.server.settings.ForumsList;
  const std::vector<ForumTemplatePaths> templates =
      ForumTemplateFiles(call.server.settings.HTMLPath, static_cast<int>(forums.size()));
  std::string list = "[";
  for (std::size_t id = 0; id < forums.size(); ++id) {
    const int users = id < state.ForumParticipants.size() ? state.ForumParticipants[id].Count : 0;
    const std::string header = templates[id].header.string();
    const std::string footer = templates[id].footer.string();
    if (!call.json) {
      call.answer.lines.push_back(std::to_string(id) + ": " + forums[id] + " - " +
                                  std::to_string(users) + " users - " +
                                  TemplateFilesText(header, footer));
      continue;
    }
    std::string object = "{";
    JsonMember(object, "id", JsonNumber(static_cast<std::int64_t>(id)));
    JsonMember(object, "name", JsonString(forums[id]));
    JsonMember(object, "users", JsonNumber(users));
    JsonMember(object, "header", JsonPath(header));
    JsonMember(object, "footer", JsonPath(footer));
    if (list.size() > 1) list.push_back(',');
    list.append(object + "}");
  }
  if (call.json) call.answer.lines.push_back("{\"forums\":" + list + "]}");
}

// The forum list changes as the window's buttons change it, with their notices.
void ForumAdd(Call& call) {
  const std::string name = Joined(call.args, 0, call.args.size());
  const int listed = ListedForumNamed(call.server.settings, name);
  const ForumListChange change = AddNewForum(call.server.settings, name);
  const OperatorNotice notice = NoticeFor(change);
  if (change == ForumListChange::NothingAdded) return Usage(call, "forum add needs a name");
  if (change == ForumListChange::ListFull) return Fail(call, OneLine(notice.text));
  if (change == ForumListChange::NameTaken) {
    return Fail(call, OneLine(notice.text) + " (forum " + std::to_string(listed) + ": " +
                          call.server.settings.ForumsList[static_cast<std::size_t>(listed)] + ")");
  }
  call.frontEnd.SettingsChanged();
  // The window's notice asks for File|Restart, which empties every forum; the
  // templates alone are read again without that.
  const std::size_t id = call.server.settings.ForumsList.size() - 1;
  Say(call, "forum " + std::to_string(id) + " added; 'gabbleton ctl reload-templates' (or a "
                "restart) reads its template files");
}

void ForumDelete(Call& call) {
  const std::optional<int> id = ListedForum(call, call.args[0]);
  if (!id) return;
  const ForumListChange change = DeleteForum(call.server.settings, *id);
  if (change != ForumListChange::Deleted) {
    const OperatorNotice notice = NoticeFor(change);
    return Fail(call, notice.text != nullptr ? OneLine(notice.text) : "no such forum");
  }
  call.frontEnd.SettingsChanged();
  Say(call, "forum " + std::to_string(*id) + " deleted; the forums after it moved up");
}

void Messages(Call& call) {
  const std::optional<int> id = ListedForum(call, call.args[0]);
  if (!id) return;
  bool follow = false;
  MessageForm form = call.json ? MessageForm::Json : MessageForm::Plain;
  for (std::size_t i = 1; i < call.args.size(); ++i) {
    if (call.args[i] == "--follow") {
      follow = true;
    } else if (call.args[i] == "--html") {
      if (!call.json) form = MessageForm::Html;
    } else {
      return Usage(call, "unknown argument: " + call.args[i]);
    }
  }
  const ForumMessageList& messages = call.server.state.ForumMessages[static_cast<std::size_t>(*id)];
  // Newest first, as the window's Forum Detail view shows them.
  std::string list = "[";
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->Removed) continue;
    if (!call.json || follow) {
      call.answer.lines.push_back(MessageLine(*it, form));
      continue;
    }
    if (list.size() > 1) list.push_back(',');
    list.append(MessageLine(*it, form));
  }
  if (call.json && !follow) {
    call.answer.lines.push_back("{\"forum\":" + std::to_string(*id) + ",\"messages\":" + list + "]}");
  }
  if (follow) {
    call.answer.followForum = *id;
    call.answer.followFrom = messages.empty() ? 0 : messages.back().Number;
    call.answer.followForm = form;
  }
}

void Participants(Call& call) {
  const std::optional<int> id = ListedForum(call, call.args[0]);
  if (!id) return;
  const ForumRegistry& registry = call.server.state.ForumParticipants[static_cast<std::size_t>(*id)];
  const DateTime now = call.server.clock.Now();
  std::string list = "[";
  const int slots = static_cast<int>(registry.Slots.size());
  for (int slot = 1; slot < slots; ++slot) {
    const Participant& p = registry.Slots[static_cast<std::size_t>(slot)];
    if (p.NameText.empty()) continue;
    // NameText is the name, " [", the address and "]".
    const std::size_t open = p.NameText.rfind(" [");
    const std::string name = p.NameText.substr(0, open);
    std::string address;
    if (open != std::string::npos && p.NameText.back() == ']') {
      address = p.NameText.substr(open + 2, p.NameText.size() - open - 3);
    }
    const std::int64_t idle = SecondsBetween(p.LastActivity, now);
    if (!call.json) {
      call.answer.lines.push_back(std::to_string(slot) + ": " + name + " (" + p.SexAge + ") from " +
                                  address + ", idle " + std::to_string(idle) + " s");
      continue;
    }
    std::string object = "{";
    JsonMember(object, "slot", JsonNumber(slot));
    JsonMember(object, "name", JsonString(name));
    JsonMember(object, "sexAge", JsonString(p.SexAge));
    JsonMember(object, "address", JsonString(address));
    JsonMember(object, "idleSeconds", JsonNumber(idle));
    if (list.size() > 1) list.push_back(',');
    list.append(object + "}");
  }
  if (call.json) {
    call.answer.lines.push_back("{\"forum\":" + std::to_string(*id) + ",\"participants\":" + list +
                                "]}");
  }
}

void Post(Call& call) {
  const std::optional<int> id = ListedForum(call, call.args[0]);
  if (!id) return;
  std::string name = DefaultAdminName;
  std::vector<std::string> words;
  for (std::size_t i = 1; i < call.args.size(); ++i) {
    if (call.args[i] == "--as") {
      if (i + 1 >= call.args.size()) return Usage(call, "--as needs a name");
      name = call.args[++i];
    } else {
      words.push_back(call.args[i]);
    }
  }
  if (words.empty()) return Usage(call, "post needs a text");
  if (!AdministratorPost(call.server, *id, name, Joined(words, 0, words.size()))) {
    return Fail(call, "not posted: the history file cannot be written (see 'gabbleton ctl status')");
  }
  call.frontEnd.StoresChanged();
  const ForumMessageList& messages = call.server.state.ForumMessages[static_cast<std::size_t>(*id)];
  Say(call, "posted as message " + std::to_string(messages.back().Number));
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

void DeleteMessage(Call& call) {
  const std::optional<int> id = ListedForum(call, call.args[0]);
  if (!id) return;
  // A number beyond the numbers messages get would name another one once cut
  // down to the store's width.
  const std::optional<std::int64_t> number = WholeNumber(call.args[1]);
  if (!number || *number < 1 || *number > LargestMessageNumber) {
    return Fail(call, "not a message number: '" + call.args[1] + "' (numbers run from 1 to " +
                          std::to_string(LargestMessageNumber) + ")");
  }
  const ModerationResult result =
      DeleteForumMessage(call.server, *id, static_cast<std::int32_t>(*number));
  if (result != ModerationResult::Done) return Fail(call, ModerationText(result));
  call.frontEnd.StoresChanged();
  Say(call, "message " + std::to_string(*number) + " deleted");
}

void Kick(Call& call) {
  const std::optional<int> id = ListedForum(call, call.args[0]);
  if (!id) return;
  const std::optional<std::int64_t> slot = WholeNumber(call.args[1]);
  if (!slot || *slot > MostConversationParticipants) {
    return Fail(call, "not a participant slot: '" + call.args[1] + "'");
  }
  const ModerationResult result = KickParticipant(call.server, *id, static_cast<int>(*slot));
  if (result != ModerationResult::Done) return Fail(call, ModerationText(result));
  call.frontEnd.StoresChanged();
  Say(call, "participant " + std::to_string(*slot) + " removed");
}

// The address or network a ban names, in the form it is kept and compared
// in ("::ffff:10.0.0.1" bans 10.0.0.1, "2001:db8:0::/64" is 2001:db8::/64);
// nothing, and the call failed in words, when the text is neither, or names
// a network with host bits set (a slip the operator should see, not have
// rounded away).
std::optional<std::string> BanTarget(Call& call) {
  const BanReading reading = ReadBan(call.args[0]);
  if (reading.fault == BanFault::None) return reading.text;
  Fail(call, BanFaultWords(reading) + ": '" + call.args[0] + "'");
  return std::nullopt;
}

// Where a ban is kept: at once in the history file when there is one.
std::string WhereBansAreKept(const Server& server) {
  if (server.history) return "kept in the history file";
  return std::string("'gabbleton ctl save' keeps the list in ") + SettingsFileName;
}

void Ban(Call& call) {
  const std::optional<std::string> target = BanTarget(call);
  if (!target) return;
  const std::string& address = *target;
  const bool added = BanAddress(call.server.settings, address);
  KeepBanChange(call.server, address, true);
  // Its participants leave at once; their open pages are told why.
  RemoveBannedParticipants(call.server);
  Say(call, address + (added ? " banned" : " was banned already") + "; " +
                WhereBansAreKept(call.server));
}

// Unbanning an address or network inside a wider ban lifts nothing a
// visitor would notice: the operator is told which ban still holds it.
void Unban(Call& call) {
  const std::optional<std::string> target = BanTarget(call);
  if (!target) return;
  const std::string& address = *target;
  const BanList& banned = call.server.settings.Banned;
  if (!UnbanAddress(call.server.settings, address)) {
    const std::string wider = banned.WiderBan(address);
    if (!wider.empty()) return Fail(call, address + " is not banned by itself; " + wider + " bans it");
    return Fail(call, address + " is not banned");
  }
  KeepBanChange(call.server, address, false);
  const std::string wider = banned.WiderBan(address);
  Say(call, address + " unbanned" + (wider.empty() ? "" : ", but " + wider + " still bans it") + "; " +
                WhereBansAreKept(call.server));
}

// A forum's kept history, oldest first: FORUM is an id of the list or the
// name of any forum that ever had one.
void History(Call& call) {
  HistoryStore* history = call.server.history.get();
  if (!history) return Fail(call, "no history is kept: set HistoryFile in Gabbleton.INI");
  const std::vector<std::string>& forums = call.server.settings.ForumsList;
  const std::optional<std::int64_t> id = WholeNumber(call.args[0]);
  const std::string name = id && *id < static_cast<std::int64_t>(forums.size())
                               ? forums[static_cast<std::size_t>(*id)]
                               : call.args[0];
  std::int64_t since = 0;
  if (call.args.size() > 1) {
    const std::optional<std::int64_t> number =
        call.args.size() == 3 && call.args[1] == "--since" ? WholeNumber(call.args[2]) : std::nullopt;
    if (!number || *number > LargestMessageNumber) {
      return Usage(call, "history takes FORUM [--since NUMBER]");
    }
    since = *number;
  }
  const std::vector<StoredMessage> messages = history->After(name, static_cast<std::int32_t>(since));
  if (messages.empty() && !history->Problem().empty()) return Fail(call, history->Problem());
  std::string list = "[";
  for (const StoredMessage& message : messages) {
    if (!call.json) {
      call.answer.lines.push_back(PlainMessageLine(message));
      continue;
    }
    if (list.size() > 1) list.push_back(',');
    list.append(JsonMessage(message));
  }
  if (call.json) {
    call.answer.lines.push_back("{\"forum\":" + JsonString(name) + ",\"messages\":" + list + "]}");
  }
}

// A consistent copy of the history file while the server runs. The path
// comes from the operator's own command, made whole by gabbleton ctl.
void Backup(Call& call) {
  HistoryStore* history = call.server.history.get();
  if (!history) return Fail(call, "no history is kept: set HistoryFile in Gabbleton.INI");
  if (!history->Backup(call.args[0])) return Fail(call, "backup failed: " + history->Problem());
  Say(call, "history copied to " + call.args[0]);
}

void Bans(Call& call) {
  const std::vector<std::string>& banned = call.server.settings.Banned.Entries();
  if (!call.json) {
    call.answer.lines = banned;
    return;
  }
  std::string list = "[";
  for (const std::string& address : banned) {
    if (list.size() > 1) list.push_back(',');
    list.append(JsonString(address));
  }
  call.answer.lines.push_back("{\"banned\":" + list + "]}");
}

// Where members are kept, for the operator's answer.
std::string WhereMembersAreKept(const Server& server) {
  if (server.history) return "kept in the history file";
  return std::string("kept in the [Members] section of ") + SettingsFileName;
}

// A member's name as it will be shown, or nothing (the call failed in
// words) when no visitor could enter under it.
std::optional<std::string> MemberName(Call& call, std::string_view given) {
  const std::string name = TrimmedName(given);
  if (const std::string refusal = MemberNameRefusal(name); !refusal.empty()) {
    Fail(call, refusal);
    return std::nullopt;
  }
  return name;
}

// The members as kept; nothing, and the call failed, when they cannot be read.
std::optional<std::vector<KeptMember>> KeptMembers(Call& call) {
  std::string problem;
  std::optional<std::vector<KeptMember>> members = LoadMembers(call.server, problem);
  if (!members) Fail(call, "the members cannot be read: " + problem);
  return members;
}

// Member changes are logged by name and role, never with the hash the
// client sent.
void LogMemberAct(Call& call, std::string_view what) {
  if (!call.answer.ok) return;
  LogInfo("ctl member " + std::string(what) + " by " + call.context.caller + ": " + call.done);
}

// member add NAME HASH [--moderator]: gabbleton ctl read the password and
// hashed it, so the password never crosses the socket.
void MemberAdd(Call& call) {
  const bool moderator = call.args.size() == 3 && call.args[2] == "--moderator";
  if (call.args.size() == 3 && !moderator) return Usage(call, "member add takes NAME [--moderator]");
  if (!IsPasswordHash(call.args[1])) return Fail(call, "no password hash came with the command");
  const std::optional<std::string> name = MemberName(call, call.args[0]);
  if (!name) return;
  const std::optional<std::vector<KeptMember>> members = KeptMembers(call);
  if (!members) return;
  const std::optional<KeptMember> existing = MemberNamed(*members, *name);
  if (existing) {
    return Fail(call, AlreadyMemberText(*existing, *name) + "; 'member passwd' sets a new password");
  }
  const std::string refused = KeepMember(call.server, {FoldedName(*name), *name, moderator, call.args[1]});
  if (!refused.empty()) return Fail(call, refused);
  Say(call, (moderator ? "moderator " : "member ") + *name + " added; " +
                WhereMembersAreKept(call.server));
}

void MemberRemove(Call& call) {
  const std::optional<std::vector<KeptMember>> members = KeptMembers(call);
  if (!members) return;
  const std::optional<KeptMember> member = MemberNamed(*members, call.args[0]);
  if (!member) return Fail(call, "no member is named '" + call.args[0] + "'");
  const std::string refused = ForgetMember(call.server, member->Name);
  if (!refused.empty()) return Fail(call, refused);
  Say(call, "member " + member->Name + " removed; " + WhereMembersAreKept(call.server));
}

void MemberPasswd(Call& call) {
  if (!IsPasswordHash(call.args[1])) return Fail(call, "no password hash came with the command");
  const std::optional<std::vector<KeptMember>> members = KeptMembers(call);
  if (!members) return;
  std::optional<KeptMember> member = MemberNamed(*members, call.args[0]);
  if (!member) return Fail(call, "no member is named '" + call.args[0] + "'");
  member->Hash = call.args[1];
  const std::string refused = KeepMember(call.server, *member);
  if (!refused.empty()) return Fail(call, refused);
  Say(call, "new password set for " + member->Name);
}

// Names and roles only: a hash is never shown.
void MemberList(Call& call) {
  const std::optional<std::vector<KeptMember>> members = KeptMembers(call);
  if (!members) return;
  std::string list = "[";
  for (const KeptMember& member : *members) {
    if (!call.json) {
      call.answer.lines.push_back(member.Name + (member.Moderator ? " (moderator)" : ""));
      continue;
    }
    if (list.size() > 1) list.push_back(',');
    std::string object = "{";
    JsonMember(object, "name", JsonString(member.Name));
    JsonMember(object, "moderator", member.Moderator ? "true" : "false");
    list.append(object).append("}");
  }
  if (call.json) call.answer.lines.push_back("{\"members\":" + list + "]}");
}

void MemberAddLogged(Call& call) {
  MemberAdd(call);
  LogMemberAct(call, "add");
}
void MemberRemoveLogged(Call& call) {
  MemberRemove(call);
  LogMemberAct(call, "remove");
}
void MemberPasswdLogged(Call& call) {
  MemberPasswd(call);
  LogMemberAct(call, "passwd");
}

// Whether a command, once done, is an operator act the daemon log records.
enum class Act { Reads, Changes, LogsItself };

struct Command {
  const char* name;  // one word, or two for the forum commands
  std::size_t minArgs;
  std::size_t maxArgs;
  void (*run)(Call&);
  Act act;
};

constexpr std::size_t Any = 1000;

const Command Commands[] = {
    {"status", 0, 0, Status, Act::Reads},
    {"forums", 0, 0, Forums, Act::Reads},
    {"forum add", 1, Any, ForumAdd, Act::Changes},
    {"forum delete", 1, 1, ForumDelete, Act::Changes},
    {"messages", 1, 3, Messages, Act::Reads},
    {"participants", 1, 1, Participants, Act::Reads},
    {"post", 2, Any, Post, Act::Changes},
    {"shutdown", 1, 1, Shutdown, Act::Changes},
    {"save", 0, 0, Save, Act::Changes},
    {"restart", 0, 0, Restart, Act::Changes},
    {"reload", 0, 0, Reload, Act::LogsItself},
    {"reload-templates", 0, 0, ReloadTemplates, Act::Changes},
    {"delete-message", 2, 2, DeleteMessage, Act::Changes},
    {"kick", 2, 2, Kick, Act::Changes},
    {"ban", 1, 1, Ban, Act::Changes},
    {"unban", 1, 1, Unban, Act::Changes},
    {"bans", 0, 0, Bans, Act::Reads},
    {"history", 1, 3, History, Act::Reads},
    {"backup", 1, 1, Backup, Act::Changes},
    {"member add", 2, 3, MemberAddLogged, Act::LogsItself},
    {"member remove", 1, 1, MemberRemoveLogged, Act::LogsItself},
    {"member passwd", 2, 2, MemberPasswdLogged, Act::LogsItself},
    {"member list", 0, 0, MemberList, Act::Reads},
};

// "ctl ban 203.0.113.7 by uid 1000: 203.0.113.7 banned; ...". A long post
// is cut: the line names the act, the forum keeps the text.
void LogAct(const std::vector<std::string>& words, const ControlContext& context,
            const std::string& done) {
  constexpr std::size_t LongestCommand = 200;
  std::string command = Joined(words, 1, words.size());
  if (command.size() > LongestCommand) {
    command.resize(LongestCommand);
    command.append("...");
  }
  LogInfo("ctl " + command + " by " + context.caller + ": " + done);
}

}  // namespace

ControlAnswer RunControlCommand(Server& server, ControlFrontEnd& frontEnd,
                                const std::vector<std::string>& words) {
  return RunControlCommand(server, frontEnd, words, ControlContext{});
}

ControlAnswer RunControlCommand(Server& server, ControlFrontEnd& frontEnd,
                                const std::vector<std::string>& words, const ControlContext& context) {
  ControlAnswer refused;
  refused.ok = false;
  refused.usage = true;
  if (words.size() < 2 || (words[0] != "text" && words[0] != "json")) {
    refused.error = "no command given";
    return refused;
  }
  for (const Command& command : Commands) {
    const std::string_view name = command.name;
    const bool twoWords = name.find(' ') != std::string_view::npos;
    const std::string given = twoWords ? Joined(words, 1, 3) : words[1];
    if (given != name) continue;
    Call call{server, frontEnd, words[0] == "json", {}, {}, context};
    call.args.assign(words.begin() + (twoWords ? 3 : 2), words.end());
    if (call.args.size() < command.minArgs || call.args.size() > command.maxArgs) {
      refused.error = std::string("wrong number of arguments for '") + command.name + "'";
      return refused;
    }
    try {
      command.run(call);
    } catch (const std::exception& e) {
      Fail(call, e.what());
    }
    if (command.act == Act::Changes && call.answer.ok) LogAct(words, context, call.done);
    return std::move(call.answer);
  }
  refused.error = "unknown command: '" + Joined(words, 1, words[1] == "forum" || words[1] == "member" ? 3 : 2) + "'";
  return refused;
}

std::vector<std::string> MessagesAfter(const Server& server, int forum, std::int32_t& after,
                                       MessageForm form) {
  std::vector<std::string> lines;
  if (forum < 0 || static_cast<std::size_t>(forum) >= server.state.ForumMessages.size()) return lines;
  const ForumMessageList& messages = server.state.ForumMessages[static_cast<std::size_t>(forum)];
  const std::int32_t newest = messages.empty() ? 0 : messages.back().Number;
  // A classic restart empties the forum; numbers also start again from 1
  // after the largest. Either way all it holds is new.
  if (newest < after) after = 0;
  // Followers are fed after every turn of the loop: the new messages are the
  // last few, found from the newest back rather than by reading the store.
  std::size_t first = messages.size();
  while (first > 0 && messages[first - 1].Number > after) --first;
  for (std::size_t i = first; i < messages.size(); ++i) {
    if (!messages[i].Removed) lines.push_back(MessageLine(messages[i], form));
  }
  after = newest;
  return lines;
}

}  // namespace gabbleton
