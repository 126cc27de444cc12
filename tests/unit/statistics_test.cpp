// The statistics update and the statistics page, on a server whose clock the
// test moves.
#include "stats/statistics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_fixture.h"

namespace gabbleton::testing {
namespace {

std::vector<std::string> AllTexts(const StatisticsDisplay& d) {
  return {d.ConnectionsPer,           d.TotalConnectionCounter, d.CurrentVisitorCounter,
          d.PeakVisitorCount,         d.AvgResponseCounter,     d.TotalVisitorsCounter,
          d.TotalVisitorsTimeCounter, d.MegTransmittedCounter,  d.BandWidthCounter,
          d.InstantBytesTransmitted,  d.InstantBandwidthUsed,   d.PeakBandwidthUsed};
}

class StatisticsTest : public ServerFixture {
 protected:
  // Runs the update the given number of seconds after initialization.
  void UpdateAt(DateTime secondsAfterStart) {
    clock.now = start + secondsAfterStart;
    UpdateStatistics(server);
  }

  const DateTime start = clock.now;
  const StatisticsDisplay& shown = server.statistics;
};

TEST_F(StatisticsTest, FirstCallOnlyMarksItselfDone) {
  sockets.states[0] = StateClosed;
  panel.lights.clear();
  UpdateAt(5);
  EXPECT_EQ(server.state.FirstTickDone, 1);
  EXPECT_EQ(panel.lights, std::vector<std::uint32_t>{LightYellow});
  EXPECT_EQ(sockets.listens, 0);
  EXPECT_EQ(panel.statisticsShown, 0);
  EXPECT_EQ(AllTexts(shown), std::vector<std::string>(12, "X"));

  // The next call makes the closed listener listen and shows the new texts.
  UpdateAt(10);
  EXPECT_EQ(server.state.FirstTickDone, 1);
  EXPECT_EQ(sockets.listens, 1);
  EXPECT_EQ(sockets.State(0), StateListening);
  EXPECT_EQ(panel.lights, (std::vector<std::uint32_t>{LightYellow, LightYellow, LightGreen}));
  EXPECT_EQ(panel.statisticsShown, 1);
  EXPECT_EQ(shown.ConnectionsPer, ".00");
  EXPECT_EQ(AllTexts(panel.shown), AllTexts(shown));

  // A listening listener is left alone.
  UpdateAt(15);
  EXPECT_EQ(sockets.listens, 1);
}

TEST_F(StatisticsTest, NothingHappenedYet) {
  UpdateAt(0);
  UpdateAt(5);
  EXPECT_EQ(AllTexts(shown), (std::vector<std::string>{".00", "", "0", "X", "0.10", "0", "X",
                                                       "0.00", "0.00", "X", "X", "X"}));
}

TEST_F(StatisticsTest, RatesAndAverages) {
  struct Case {
    DateTime seconds;
    std::int32_t connections;
    double responseTime;
    double bytesSent;
    std::string connectionsPer;
    std::string connectionCounter;
    std::string avgResponse;
    std::string megabytes;
    std::string bandwidth;
  };
  const std::vector<Case> cases = {
      {36, 1, 0.5, 0, "100.00", "1", "0.50", "0.00", "0.00"},
      {5400, 1, 0, 0, ".67", "1", "0.00", "0.00", "0.00"},
      // No time gone by: one hour for the rate, one second for the bandwidth.
      {0, 3, 2, 1024, "3.00", "3", "0.67", "0.00", "8.00"},
      {1, 1234567, 0, 1610612736, "4444441200.00", "1,234,567", "0.00", "1,536.00",
       "12,582,912.00"},
      {3584, 0, 7, 3670016, ".00", "", "0.10", "3.50", "8.00"},
  };
  UpdateAt(0);
  for (const Case& c : cases) {
    server.state.TotalConnections = c.connections;
    server.state.TotalResponseTime = c.responseTime;
    server.state.TotalBytesSent = c.bytesSent;
    UpdateAt(c.seconds);
    EXPECT_EQ(shown.ConnectionsPer, c.connectionsPer) << c.seconds << " s";
    EXPECT_EQ(shown.TotalConnectionCounter, c.connectionCounter) << c.seconds << " s";
    EXPECT_EQ(shown.AvgResponseCounter, c.avgResponse) << c.seconds << " s";
    EXPECT_EQ(shown.MegTransmittedCounter, c.megabytes) << c.seconds << " s";
    EXPECT_EQ(shown.BandWidthCounter, c.bandwidth) << c.seconds << " s";
  }
}

TEST_F(StatisticsTest, VisitorStayIsKeptWhileThereAreNoVisitors) {
  UpdateAt(0);
  server.state.TotalVisitors = 3;
  server.state.TotalVisitorSeconds = 100;
  UpdateAt(5);
  EXPECT_EQ(shown.TotalVisitorsCounter, "3");
  EXPECT_EQ(shown.TotalVisitorsTimeCounter, "33.33");

  server.state.TotalVisitors = 1234567;
  server.state.TotalVisitorSeconds = 1234567.0 * 1234.5;
  UpdateAt(10);
  EXPECT_EQ(shown.TotalVisitorsCounter, "1,234,567");
  EXPECT_EQ(shown.TotalVisitorsTimeCounter, "1,234.50");

  server.state.TotalVisitors = 0;
  server.state.TotalVisitorSeconds = 0;
  UpdateAt(15);
  EXPECT_EQ(shown.TotalVisitorsCounter, "0");
  EXPECT_EQ(shown.TotalVisitorsTimeCounter, "1,234.50");
}

TEST_F(StatisticsTest, PeakVisitorsRiseAndDoNotFall) {
  struct Step {
    double current;
    std::string currentText;
    std::string peak;
  };
  // Nobody is no peak: 0 is not above the "X" that reads 0.
  const std::vector<Step> steps = {
      {0, "0", "X"}, {950, "950", "950"}, {1200, "1,200", "1,200"}, {950, "950", "1,200"},
  };
  UpdateAt(0);
  DateTime seconds = 0;
  for (const Step& step : steps) {
    server.state.CurrentVisitors = step.current;
    UpdateAt(seconds += 5);
    EXPECT_EQ(shown.CurrentVisitorCounter, step.currentText);
    EXPECT_EQ(shown.PeakVisitorCount, step.peak) << "after " << step.currentText;
  }
}

TEST_F(StatisticsTest, IntervalTextsChangeAfterTenWholeSeconds) {
  UpdateAt(0);
  server.state.IntervalBytesSent += 600000;
  UpdateAt(5);
  server.state.IntervalBytesSent += 680000;
  UpdateAt(9);
  EXPECT_EQ(shown.InstantBytesTransmitted, "X");
  EXPECT_EQ(shown.InstantBandwidthUsed, "X");
  EXPECT_EQ(shown.PeakBandwidthUsed, "X");
  EXPECT_EQ(server.state.IntervalBytesSent, 1280000);
  EXPECT_EQ(server.state.IntervalStart, start);

  // 1,280,000 characters over 10 seconds.
  UpdateAt(10);
  EXPECT_EQ(shown.InstantBytesTransmitted, "1,280,000");
  EXPECT_EQ(shown.InstantBandwidthUsed, "1,000.00");
  EXPECT_EQ(shown.PeakBandwidthUsed, "1,000.00");
  EXPECT_EQ(server.state.IntervalBytesSent, 0);
  EXPECT_EQ(server.state.IntervalStart, start + 10);

  // The next interval ends at the first update 10 seconds on, here 12; its
  // lower rate leaves the peak where it was.
  server.state.IntervalBytesSent += 1459200;
  UpdateAt(15);
  EXPECT_EQ(shown.InstantBytesTransmitted, "1,280,000");
  UpdateAt(22);
  EXPECT_EQ(shown.InstantBytesTransmitted, "1,459,200");
  EXPECT_EQ(shown.InstantBandwidthUsed, "950.00");
  EXPECT_EQ(shown.PeakBandwidthUsed, "1,000.00");
  EXPECT_EQ(server.state.IntervalStart, start + 22);
}

TEST_F(StatisticsTest, RestartKeepsTheTextsAndPeaks) {
  UpdateAt(0);
  server.state.TotalConnections = 5;
  server.state.CurrentVisitors = 1200;
  server.state.IntervalBytesSent = 1280000;
  UpdateAt(10);
  const std::vector<std::string> before = AllTexts(shown);
  ASSERT_EQ(shown.PeakVisitorCount, "1,200");
  ASSERT_EQ(shown.PeakBandwidthUsed, "1,000.00");

  clock.now = start + 60;
  InitializeServer(server);
  EXPECT_EQ(AllTexts(shown), before);

  // The first update after a restart is a full one.
  const int shownBefore = panel.statisticsShown;
  clock.now += 5;
  UpdateStatistics(server);
  EXPECT_EQ(panel.statisticsShown, shownBefore + 1);
  EXPECT_EQ(shown.TotalConnectionCounter, "");
  EXPECT_EQ(shown.CurrentVisitorCounter, "0");
  EXPECT_EQ(shown.PeakVisitorCount, "1,200");
  EXPECT_EQ(shown.PeakBandwidthUsed, "1,000.00");
}

// A listener whose port stays taken.
class RefusingSockets : public FakeSockets {
 public:
  void Listen() override {
    ++listens;
    throw Failure("address in use");
  }
};

TEST(StatisticsListener, ListenerThatCannotListenIsTriedAgainNextTime) {
  RefusingSockets sockets;
  FakePanel panel;
  FakeClock clock;
  Server server{sockets, panel, clock};
  server.settings.ForumsList = {"Main Forum"};
  server.settings.MaxMessages = 25;
  InitializeServer(server);
  sockets.states[0] = StateClosed;

  UpdateStatistics(server);
  clock.now += 5;
  ASSERT_NO_THROW(UpdateStatistics(server));
  EXPECT_EQ(sockets.listens, 1);
  EXPECT_EQ(panel.lights.back(), LightGreen);
  EXPECT_EQ(server.statistics.ConnectionsPer, ".00");
  clock.now += 5;
  ASSERT_NO_THROW(UpdateStatistics(server));
  EXPECT_EQ(sockets.listens, 2);
}

TEST_F(StatisticsTest, PageShowsTheTextsAndTheForums) {
  server.settings.ForumsList = {"Main Forum", " <b>Lobby</b> "};
  server.state.ForumParticipants[1].Count = 3;
  server.state.ForumParticipants[1].Peak = "5";
  server.state.TotalConnections = 1;
  server.state.TotalBytesSent = 4608;
  server.state.IntervalBytesSent = 4608;
  UpdateAt(0);
  UpdateAt(36);

  EXPECT_EQ(StatisticsPage(server),
            "<HTML><HEAD><TITLE>Chat Server Statistics</TITLE></HEAD><BODY><HR>"
            "<H1>Chat Server Statistics</H1><HR>\r\n"
            "<TABLE BORDER=1><CAPTION ALIGN=CENTER>Gabbleton Server v.1.0.1</CAPTION>"
            "<TR><TD>Server Started</TD><TD>Tue Sep 03, 2024 - 09:05:07</TD></TR>"
            "<TR><TD>Current Time</TD><TD>Tue Sep 03, 2024 - 09:05:43</TD><TR>"
            "<TR><TD>Total Server Hits</TD><TD>1</TD></TR>"
            "<TR><TD>Connections per Hour</TD><TD>100.00</TD></TR>"
            "<TR><TD>Avg. Response Time</TD><TD>0.00 seconds</TD></TR>"
            "<TR><TD>Total Data Transmitted</TD><TD>0.00 MB</TD></TR>"
            "<TR><TD>Avg. Bandwidth Usage</TD><TD>1.00 Kb/s</TD></TR>"
            "<TR><TD>Current Bandwidth Usage</TD><TD>1.00 Kb/s</TD></TR>"
            "<TR><TD>Peak Bandwidth Usage</TD><TD>1.00 Kb/s</TD></TR>"
            "<TR><TD>Total Visitors</TD><TD>0</TD></TR>"
            "<TR><TD>Avg. Visitor Stay</TD><TD>X seconds</TD></TR>"
            "<TR><TD>Current Visitors</TD><TD>0</TD></TR>"
            "<TR><TD>Peak Visitors</TD><TD>X</TD></TR></TABLE>"
            "<BR><HR><BR><CENTER><H1>Forum Statistics</H1></CENTER>"
            "<TABLE BORDER=1><TR><TD ALIGN=CENTER>Forum Name</TD>"
            "<TD ALIGN=CENTER>Current Users</TD><TD ALIGN=CENTER>Peak Users</TD></TR>"
            "<TR><TD>Main Forum</TD><TD>0</TD><TD></TD></TR>"
            "<TR><TD> <b>Lobby</b> </TD><TD>3</TD><TD>5</TD></TR>"
            "</TABLE></BODY></HTML>");
}

TEST_F(StatisticsTest, PageBeforeTheFirstUpdateAndForIdsBeyondTheStores) {
  server.settings.ForumsList.clear();
  for (int id = 0; id < 103; ++id) server.settings.ForumsList.push_back("F" + std::to_string(id));
  const std::string page = StatisticsPage(server);

  EXPECT_NE(page.find("<TR><TD>Total Server Hits</TD><TD>X</TD></TR>"), std::string::npos);
  EXPECT_NE(page.find("<TR><TD>F100</TD><TD>0</TD><TD></TD></TR>"), std::string::npos);
  // Listed ids with no store behind them get empty cells.
  EXPECT_NE(page.find("<TR><TD>F102</TD><TD></TD><TD></TD></TR></TABLE></BODY></HTML>"),
            std::string::npos);
}

}  // namespace
}  // namespace gabbleton::testing
