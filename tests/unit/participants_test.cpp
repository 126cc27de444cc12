// The participant registry: registration,
// refresh, the table, expiry and the tick's rebuild.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "forum/participants.h"
#include "stats/activity_log.h"
#include "scoped_directory.h"
#include "server_fixture.h"

namespace gabbleton::testing {
namespace {

constexpr std::string_view Opening =
    "<TABLE BORDER=1><CAPTION ALIGN=CENTER><FONT SIZE=-1><I>Forum Participants</I></FONT>"
    "</CAPTION><TR>";
constexpr std::string_view Closing = "</TR></TABLE>";

std::string ReadFile(const char* name) {
  std::ifstream file(name, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class Participants : public ServerFixture {
 protected:
  ForumRegistry& Registry(int forum = 0) { return server.state.ForumParticipants[forum]; }

  // Registers a newcomer from connection slot `index`; gives the User_ID written.
  std::string Enter(std::string_view name, std::int16_t index = 5, std::int16_t forum = 0,
                    std::string_view sexAge = "F/30") {
    std::string userId = "-1";
    UpdateParticipant(server, forum, index, name, userId, sexAge);
    return userId;
  }

  std::string Listed(std::string_view nameText, std::string_view sexAge, std::string_view idle) {
    return "<TD><I>" + std::string(nameText) + "</I><BR>Sex/Age:" + std::string(sexAge) +
           "<BR>Idle: " + std::string(idle) + " seconds</TD>";
  }

  std::string TimedOut(std::string_view nameText, std::string_view limit) {
    return "<TD><STRONG>" + std::string(nameText) +
           "</STRONG><BR>...has timed out<BR>(idle for more than " + std::string(limit) +
           " seconds)</TD>";
  }

};

TEST_F(Participants, ANewcomerTakesTheLowestFreeSlot) {
  EXPECT_EQ(Enter("Ann", 5), "1");
  EXPECT_EQ(Enter("Bob", 6, 0, "M/40"), "2");

  const ForumRegistry& registry = Registry();
  EXPECT_EQ(registry.Count, 2);
  EXPECT_EQ(registry.Peak, "2");
  const Participant& ann = registry.Slots[1];
  EXPECT_EQ(ann.NameText, "Ann [10.0.0.5]");
  EXPECT_EQ(ann.LastActivity, clock.now);
  EXPECT_EQ(ann.Entry, clock.now);
  EXPECT_EQ(ann.SexAge, "F/30");
  EXPECT_EQ(ann.UserAgent, "");
  EXPECT_EQ(registry.Slots[2].NameText, "Bob [10.0.0.6]");
  EXPECT_EQ(server.state.TotalVisitors, 2);
  EXPECT_EQ(server.state.CurrentVisitors, 2);
  // The registration rebuilt and stored the table.
  EXPECT_EQ(registry.Table, std::string(Opening) + Listed("Ann [10.0.0.5]", "F/30", "0") +
                                Listed("Bob [10.0.0.6]", "M/40", "0") + std::string(Closing));
}

TEST_F(Participants, NamesAreNotCompared) {
  EXPECT_EQ(Enter("Ann"), "1");
  EXPECT_EQ(Enter("Ann"), "2");
}

TEST_F(Participants, AFreedSlotIsTakenAgainLowestFirst) {
  EXPECT_EQ(Enter("Ann"), "1");
  clock.now += 100;
  EXPECT_EQ(Enter("Bob"), "2");
  clock.now += 21;  // Ann idle 121 s, Bob 21 s
  BuildParticipantsTable(server, 0);
  EXPECT_EQ(Registry().Slots[1].NameText, "");
  EXPECT_EQ(Enter("Cid"), "1");
  EXPECT_EQ(Enter("Dee"), "3");
}

TEST_F(Participants, AKnownParticipantIsOnlyRefreshed) {
  Enter("Ann");
  Registry().Table = "stored";
  const double visitors = server.state.TotalVisitors;
  clock.now += 50;
  std::string userId = "1";
  UpdateParticipant(server, 0, 9, "Someone else", userId, "X/1");
  EXPECT_EQ(userId, "1");
  EXPECT_EQ(Registry().Slots[1].LastActivity, clock.now);
  EXPECT_EQ(Registry().Slots[1].NameText, "Ann [10.0.0.5]");
  EXPECT_EQ(Registry().Slots[1].SexAge, "F/30");
  EXPECT_EQ(Registry().Table, "stored");
  EXPECT_EQ(Registry().Count, 1);
  EXPECT_EQ(server.state.TotalVisitors, visitors);
}

TEST_F(Participants, UserIdsThatReadAsWholeNumbersAreAccepted) {
  Enter("Ann");
  Enter("Bob");
  Enter("Cid");
  clock.now += 10;
  for (std::string userId : {" 2 ", "+3", "001", "\t1\r\n", "0"}) {
    const std::string before = userId;
    UpdateParticipant(server, 0, 5, "x", userId, "");
    EXPECT_EQ(userId, before);
  }
  EXPECT_EQ(Registry().Slots[1].LastActivity, clock.now);
  EXPECT_EQ(Registry().Slots[2].LastActivity, clock.now);
  EXPECT_EQ(Registry().Slots[3].LastActivity, clock.now);
  // Slot 0 is the summary: refreshing it changes nothing that anyone reads.
  EXPECT_EQ(Registry().Count, 3);
  // " -1" reads as -1: a newcomer.
  std::string userId = " -1";
  UpdateParticipant(server, 0, 5, "Dee", userId, "");
  EXPECT_EQ(userId, "4");
}

class BadUserId : public Participants, public ::testing::WithParamInterface<std::string> {};

TEST_P(BadUserId, FailsBeforeAnyChange) {
  Enter("Ann");
  clock.now += 10;
  const std::string before = Snapshot();
  std::string userId = GetParam();
  EXPECT_THROW(UpdateParticipant(server, 0, 5, "Bob", userId, "M/40"), Failure);
  EXPECT_EQ(userId, GetParam());
  EXPECT_EQ(Snapshot(), before);
}

// Not a whole number as a whole (LeadingNumber would read most of these as
// 0 or as their leading digits), or a slot outside 0..100.
INSTANTIATE_TEST_SUITE_P(Values, BadUserId,
                         ::testing::Values("", " ", "abc", "1x", "x1", "1.5", "1.0", "1 2", "&H1",
                                           "1e1", "--1", "+", "-", "101", "-2", "32768",
                                           "99999999999", "-99999999999"));

TEST_F(Participants, AForumIdOutsideTheStoreFailsBeforeAnyChange) {
  const std::string before = Snapshot();
  for (std::int16_t forum : {-1, 101}) {
    std::string userId = "-1";
    EXPECT_THROW(UpdateParticipant(server, forum, 5, "Ann", userId, ""), Failure);
    EXPECT_EQ(userId, "-1");
    userId = "1";
    EXPECT_THROW(UpdateParticipant(server, forum, 5, "Ann", userId, ""), Failure);
    EXPECT_THROW(BuildParticipantsTable(server, forum), Failure);
  }
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(Participants, IdleForExactlyTheLimitIsStillListed) {
  Enter("Ann");
  clock.now += 120;
  EXPECT_EQ(BuildParticipantsTable(server, 0),
            std::string(Opening) + Listed("Ann [10.0.0.5]", "F/30", "120") + std::string(Closing));
  clock.now += 1;
  EXPECT_EQ(BuildParticipantsTable(server, 0),
            std::string(Opening) + TimedOut("Ann [10.0.0.5]", "120") + std::string(Closing));
  EXPECT_EQ(Registry().Count, 0);
  EXPECT_EQ(server.state.CurrentVisitors, 0);
  // Later tables no longer list it.
  EXPECT_EQ(BuildParticipantsTable(server, 0), std::string(Opening) + std::string(Closing));
}

TEST_F(Participants, CellsStandThreeToARow) {
  EXPECT_EQ(BuildParticipantsTable(server, 0), std::string(Opening) + std::string(Closing));
  const std::string ann = Listed("A [10.0.0.5]", "F/30", "0");
  Enter("A");
  Enter("A");
  Enter("A");
  EXPECT_EQ(BuildParticipantsTable(server, 0),
            std::string(Opening) + ann + ann + ann + "</TR><TR>" + std::string(Closing));
  Enter("A");
  EXPECT_EQ(BuildParticipantsTable(server, 0), std::string(Opening) + ann + ann + ann +
                                                   "</TR><TR>" + ann + std::string(Closing));
  // A freed slot takes no column.
  Registry().Slots[2] = Participant{};
  Registry().Count -= 1;
  EXPECT_EQ(BuildParticipantsTable(server, 0),
            std::string(Opening) + ann + ann + ann + "</TR><TR>" + std::string(Closing));
}

TEST_F(Participants, IdleTimesAreGroupedByThousands) {
  server.settings.IdleLimit = 5000;
  Enter("Ann");
  clock.now += 1234;
  EXPECT_EQ(BuildParticipantsTable(server, 0),
            std::string(Opening) + Listed("Ann [10.0.0.5]", "F/30", "1,234") +
                std::string(Closing));
}

TEST_F(Participants, TheListedNameIsTrimmedOfSpacesAndTheTimedOutOneIsNot) {
  Enter("  Ann");
  EXPECT_EQ(BuildParticipantsTable(server, 0),
            std::string(Opening) + Listed("Ann [10.0.0.5]", "F/30", "0") + std::string(Closing));
  clock.now += 121;
  EXPECT_EQ(BuildParticipantsTable(server, 0),
            std::string(Opening) + TimedOut("  Ann [10.0.0.5]", "120") + std::string(Closing));
}

TEST_F(Participants, VisitorTextIsEscapedInBothCells) {
  Enter("<b>\"Eve\"</b> & co", 5, 0, "<i>F</i>/\"30\"");
  EXPECT_EQ(BuildParticipantsTable(server, 0),
            std::string(Opening) +
                Listed("&lt;b&gt;&quot;Eve&quot;&lt;/b&gt; &amp; co [10.0.0.5]",
                       "&lt;i&gt;F&lt;/i&gt;/&quot;30&quot;", "0") +
                std::string(Closing));
  clock.now += 121;
  EXPECT_EQ(BuildParticipantsTable(server, 0),
            std::string(Opening) +
                TimedOut("&lt;b&gt;&quot;Eve&quot;&lt;/b&gt; &amp; co [10.0.0.5]", "120") +
                std::string(Closing));
}

TEST_F(Participants, WithIdleLimitZeroTheLimitIsShownEmpty) {
  server.settings.IdleLimit = 0;
  Enter("Ann");
  EXPECT_EQ(BuildParticipantsTable(server, 0),
            std::string(Opening) + Listed("Ann [10.0.0.5]", "F/30", "0") + std::string(Closing));
  clock.now += 1;
  EXPECT_EQ(BuildParticipantsTable(server, 0),
            std::string(Opening) + TimedOut("Ann [10.0.0.5]", "") + std::string(Closing));
}

TEST_F(Participants, WithANegativeLimitANewcomerExpiresInItsOwnRegistration) {
  server.settings.IdleLimit = -1;
  EXPECT_EQ(Enter("Ann"), "1");  // the freed slot number
  EXPECT_EQ(Registry().Slots[1].NameText, "");
  EXPECT_EQ(Registry().Count, 0);
  EXPECT_EQ(Registry().Peak, "1");
  EXPECT_EQ(Registry().Table,
            std::string(Opening) + TimedOut("Ann [10.0.0.5]", "-1") + std::string(Closing));
  EXPECT_EQ(server.state.TotalVisitors, 1);
  EXPECT_EQ(server.state.CurrentVisitors, 0);
  EXPECT_EQ(server.state.TotalVisitorSeconds, 1);  // 0 seconds of stay minus -1
}

TEST_F(Participants, TheIdleLimitIsReadAtEachUse) {
  Enter("Ann");
  clock.now += 60;
  server.settings.IdleLimit = 59;
  BuildParticipantsTable(server, 0);
  EXPECT_EQ(Registry().Count, 0);
}

TEST_F(Participants, ThePeakStaysAtTheHighestCount) {
  Enter("A");
  clock.now += 60;
  Enter("B");
  Enter("C");
  EXPECT_EQ(Registry().Peak, "3");
  clock.now += 61;  // A idle 121 s
  BuildParticipantsTable(server, 0);
  EXPECT_EQ(Registry().Count, 2);
  clock.now += 60;
  BuildParticipantsTable(server, 0);
  EXPECT_EQ(Registry().Count, 0);
  Enter("D");
  EXPECT_EQ(Registry().Count, 1);
  EXPECT_EQ(Registry().Peak, "3");
}

TEST_F(Participants, AnExpiryAddsTheStayLessTheLimit) {
  clock.now = 1725357600;  // 10:00:00 UTC
  Enter("Ann");
  clock.now += 5 * 60 + 30;  // 10:05:30
  BuildParticipantsTable(server, 0);
  EXPECT_EQ(server.state.TotalVisitorSeconds, 210);
}

TEST_F(Participants, WithNoLogsAnExpiryWritesNoLine) {
  ScopedWorkingDirectory directory;
  server.settings.LogSetting = 2;
  Enter("Ann");
  clock.now += 121;
  BuildParticipantsTable(server, 0);
  EXPECT_EQ(Registry().Count, 0);
  EXPECT_EQ(Registry().Slots[1].NameText, "");
  EXPECT_EQ(server.state.TotalVisitorSeconds, 1);
  EXPECT_FALSE(std::filesystem::exists("GabbletonUsers.LOG"));
  EXPECT_FALSE(std::filesystem::exists("GabbletonFull.LOG"));
}

TEST_F(Participants, AnExpiryIsLoggedBeforeTheSlotIsCleared) {
  ScopedWorkingDirectory directory;
  for (int setting : {0, 1}) {
    std::filesystem::remove("GabbletonUsers.LOG");
    FollowMovedLogs(server);  // as the tick does after a rotation
    server.settings.LogSetting = setting;
    Enter("Ann", 5, 3, "F/30");
    Registry(3).Slots[1].UserAgent = "Browser/1.0";
    clock.now += 130;
    BuildParticipantsTable(server, 3);
    EXPECT_EQ(ReadFile("GabbletonUsers.LOG"),
              "\"" + DateText(clock.now, "ddd dd mmm yyyy hh:nn:ss") +
                  "\",\"LOGOFF\",\" 3\",\"Ann [10.0.0.5]\",\"10\",\"F/30\",\"Browser/1.0\"\r\n")
        << "LogSetting " << setting;
    EXPECT_EQ(Registry(3).Slots[1].NameText, "");
    EXPECT_EQ(Registry(3).Slots[1].UserAgent, "");
  }
  EXPECT_FALSE(std::filesystem::exists("GabbletonFull.LOG"));
}

TEST_F(Participants, AFullForumRegistersNoNewcomerButRebuildsItsTable) {
  for (int i = 1; i <= 100; ++i) {
    EXPECT_EQ(Enter("P" + std::to_string(i)), std::to_string(i));
    if (i == 50) clock.now += 100;
  }
  clock.now += 21;  // slots 1..50 idle 121 s, 51..100 idle 21 s
  Registry().Table = "stale";
  EXPECT_EQ(Enter("Late"), "-1");
  EXPECT_EQ(server.state.TotalVisitors, 100);
  // The rebuild expired the idle half; the next newcomer finds slot 1 free.
  EXPECT_NE(Registry().Table, "stale");
  EXPECT_EQ(Registry().Count, 50);
  EXPECT_EQ(Registry().Peak, "100");
  EXPECT_EQ(Enter("Later"), "1");
}

// A conversation-mode forum holds MaxParticipants (500 unless set, at most
// 10,000), adding slots only as newcomers need them; the forum page keeps 100.
TEST_F(Participants, AConversationForumHoldsMaxParticipantsAndGrowsOnlyAsNeeded) {
  struct Case {
    const char* conversation;
    const char* maxParticipants;
    int holds;
  };
  const Case cases[] = {
      {"", "", 100}, {"", "700", 100}, {"1", "", 500}, {"1", "3", 3},
      {"1", "0", 500}, {"1", "many", 500}, {"1", "12000", 10000},
  };
  for (const Case& c : cases) {
    server.settings.Conversation = c.conversation;
    server.settings.MaxParticipants = c.maxParticipants;
    server.state.ForumParticipants.assign(StoreForums, ForumRegistry{});
    std::string last;
    int entered = 0;
    for (int i = 1; i <= c.holds + 1 && i <= 10001; ++i) {
      last = Enter("P" + std::to_string(i), static_cast<std::int16_t>(1 + i % 99));
      if (last != "-1") ++entered;
    }
    SCOPED_TRACE(std::string(c.conversation) + "/" + c.maxParticipants);
    EXPECT_EQ(entered, c.holds);
    EXPECT_EQ(last, "-1");  // the one past the capacity
    EXPECT_EQ(Registry().Count, c.holds);
    EXPECT_EQ(Registry().Slots.size(), static_cast<std::size_t>(std::max(c.holds, 100)) + 1);
  }
  // Slot 10000 is written in full.
  EXPECT_FALSE(Registry().Slots[10000].NameText.empty());
}

TEST_F(Participants, TheTickRebuildsEveryListedForumAndNoOther) {
  server.settings.ForumsList = {"Main Forum", "Second"};
  Enter("Ann", 5, 0);
  Enter("Bob", 5, 1);
  Enter("Cid", 5, 2);
  Registry(2).Table = "untouched";
  clock.now += 121;
  RebuildParticipantsTables(server);
  EXPECT_EQ(Registry(0).Table,
            std::string(Opening) + TimedOut("Ann [10.0.0.5]", "120") + std::string(Closing));
  EXPECT_EQ(Registry(1).Table,
            std::string(Opening) + TimedOut("Bob [10.0.0.5]", "120") + std::string(Closing));
  EXPECT_EQ(Registry(2).Table, "untouched");
  EXPECT_EQ(Registry(2).Count, 1);
}

TEST_F(Participants, TheTickStopsAtTheLastStoreForum) {
  server.settings.ForumsList.assign(150, "Forum");
  for (int forum = 0; forum < StoreForums; ++forum) Registry(forum).Table = "";
  RebuildParticipantsTables(server);
  for (int forum = 0; forum < StoreForums; ++forum) {
    EXPECT_EQ(Registry(forum).Table, std::string(Opening) + std::string(Closing));
  }
}

}  // namespace
}  // namespace gabbleton::testing
