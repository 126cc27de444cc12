// The statistics: the tick turns the running totals into the twelve display
// texts, and "/Stats/" shows them with a table of the forums' users.

#include "stats/statistics.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/text_forms.h"

namespace gabbleton {

namespace {

// The bandwidth texts change once at least this many seconds have gone by.
constexpr std::int64_t IntervalSeconds = 10;

// A display text read back as a number: thousands commas are dropped first,
// so "1,200" reads 1200; "X" and empty text read 0.
double DisplayNumber(const std::string& text) {
  std::string digits = text;
  digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
  return LeadingNumber(digits);
}

// A peak keeps the highest value shown so far, in the text it was shown in.
void RaisePeak(std::string& peak, const std::string& current) {
  if (DisplayNumber(current) > DisplayNumber(peak)) peak = current;
}

// A listener that closed after start-up listens again; when it still
// cannot, the next tick tries once more.
void ListenAgainWhenClosed(Server& server) {
  if (server.sockets.State(0) != StateClosed) return;
  try {
    server.sockets.Listen();
  } catch (const Failure&) {
  }
}

// Connections, response time and visitors.
void UpdateTotals(const ServerState& state, StatisticsDisplay& display, DateTime now) {
  double hours = static_cast<double>(SecondsBetween(state.ServerStart, now)) / 3600;
  if (hours == 0) hours = 1;
  const double connections = state.TotalConnections;
  display.ConnectionsPer = PatternText(connections / hours, "####.00");
  display.TotalConnectionCounter = PatternText(connections, "###,###,###,###,###");

  display.CurrentVisitorCounter = PatternText(state.CurrentVisitors, "###,##0");
  RaisePeak(display.PeakVisitorCount, display.CurrentVisitorCounter);

  // With nothing to average, a nominal tenth of a second is shown.
  const double average = connections > 0 ? state.TotalResponseTime / connections : 0.1;
  display.AvgResponseCounter = PatternText(average, "###,##0.00");

  display.TotalVisitorsCounter = PatternText(state.TotalVisitors, "###,###,##0");
  if (state.TotalVisitors > 0) {
    display.TotalVisitorsTimeCounter =
        PatternText(state.TotalVisitorSeconds / state.TotalVisitors, "###,###,##0.00");
  }
}

// Data sent since program start, and its average rate since initialization.
void UpdateDataSent(const ServerState& state, StatisticsDisplay& display, DateTime now) {
  const double seconds =
      static_cast<double>(std::max<std::int64_t>(SecondsBetween(state.ServerStart, now), 1));
  display.MegTransmittedCounter =
      PatternText(state.TotalBytesSent / 1024 / 1024, "###,###,###,##0.00");
  display.BandWidthCounter =
      PatternText(state.TotalBytesSent * 8 / 1024 / seconds, "###,###,##0.00");
}

// Closes the bandwidth interval once it is long enough; until then the
// characters sent keep adding up in it.
void UpdateInterval(ServerState& state, StatisticsDisplay& display, DateTime now) {
  const std::int64_t elapsed = SecondsBetween(state.IntervalStart, now);
  if (elapsed < IntervalSeconds) return;
  const double bytes = static_cast<double>(state.IntervalBytesSent);
  display.InstantBytesTransmitted = PatternText(bytes, "###,###,##0");
  display.InstantBandwidthUsed =
      PatternText(bytes * 8 / 1024 / static_cast<double>(elapsed), "###,##0.00");
  RaisePeak(display.PeakBandwidthUsed, display.InstantBandwidthUsed);
  state.IntervalStart = now;
  state.IntervalBytesSent = 0;
}

void AppendRow(std::string& page, const char* head, const std::string& text, const char* end) {
  page.append("<TR><TD>").append(head).append("</TD><TD>").append(text).append(end);
}

// One row per listed forum with its current and peak users as the registry
// stores them. A listed id beyond the stores has no figures: empty cells.
void AppendForumRows(std::string& page, const Server& server) {
  const std::vector<std::string>& forums = server.settings.ForumsList;
  const std::vector<ForumRegistry>& registries = server.state.ForumParticipants;
  const std::size_t count = forums.size();
  for (std::size_t id = 0; id < count; ++id) {
    std::string current;
    std::string peak;
    if (id < registries.size()) {
      current = PlainText(registries[id].Count);
      peak = registries[id].Peak;
    }
    page.append("<TR><TD>").append(forums[id]).append("</TD><TD>").append(current);
    page.append("</TD><TD>").append(peak).append("</TD></TR>");
  }
}

}  // namespace

// Every tick but the first after program start.
void UpdateStatistics(Server& server) {
  ServerState& state = server.state;
  server.panel.SetLight(LightYellow);
  if (state.FirstTickDone <= 0) {
    ++state.FirstTickDone;
    return;
  }
  ListenAgainWhenClosed(server);

  // Nothing else runs during the update, so one reading of the clock serves
  // every step.
  const DateTime now = server.clock.Now();
  UpdateTotals(state, server.statistics, now);
  UpdateDataSent(state, server.statistics, now);
  UpdateInterval(state, server.statistics, now);

  server.panel.SetLight(LightGreen);
  server.panel.ShowStatistics(server.statistics);
}

// The page shows the texts as the last update left them; it computes none.
std::string StatisticsPage(Server& server) {
  const StatisticsDisplay& display = server.statistics;
  const char* dateForm = "ddd mmm dd, yyyy - hh:nn:ss";
  std::string page;
  page.append("<HTML><HEAD><TITLE>Chat Server Statistics</TITLE></HEAD><BODY><HR>");
  page.append("<H1>Chat Server Statistics</H1><HR>").append(CrLf);
  page.append("<TABLE BORDER=1><CAPTION ALIGN=CENTER>Gabbleton Server v.");
  page.append(server.state.ServerVersion);
  page.append("</CAPTION><TR><TD>Server Started</TD><TD>");
  page.append(DateText(server.state.ServerStart, dateForm));
  page.append("</TD></TR><TR><TD>Current Time</TD><TD>");
  page.append(DateText(server.clock.Now(), dateForm)).append("</TD><TR>");

  AppendRow(page, "Total Server Hits", display.TotalConnectionCounter, "</TD></TR>");
  AppendRow(page, "Connections per Hour", display.ConnectionsPer, "</TD></TR>");
  AppendRow(page, "Avg. Response Time", display.AvgResponseCounter, " seconds</TD></TR>");
  AppendRow(page, "Total Data Transmitted", display.MegTransmittedCounter, " MB</TD></TR>");
  AppendRow(page, "Avg. Bandwidth Usage", display.BandWidthCounter, " Kb/s</TD></TR>");
  AppendRow(page, "Current Bandwidth Usage", display.InstantBandwidthUsed, " Kb/s</TD></TR>");
  AppendRow(page, "Peak Bandwidth Usage", display.PeakBandwidthUsed, " Kb/s</TD></TR>");
  AppendRow(page, "Total Visitors", display.TotalVisitorsCounter, "</TD></TR>");
  AppendRow(page, "Avg. Visitor Stay", display.TotalVisitorsTimeCounter, " seconds</TD></TR>");
  AppendRow(page, "Current Visitors", display.CurrentVisitorCounter, "</TD></TR>");
  AppendRow(page, "Peak Visitors", display.PeakVisitorCount, "</TD></TR></TABLE>");

  page.append("<BR><HR><BR><CENTER><H1>Forum Statistics</H1></CENTER>");
  page.append("<TABLE BORDER=1><TR><TD ALIGN=CENTER>Forum Name</TD>");
  page.append("<TD ALIGN=CENTER>Current Users</TD><TD ALIGN=CENTER>Peak Users</TD></TR>");
  // Forum names are the operator's own text and go in as typed.
  AppendForumRows(page, server);
  page.append("</TABLE>");
  page.append("</BODY></HTML>");
  return page;
}

}  // namespace gabbleton
