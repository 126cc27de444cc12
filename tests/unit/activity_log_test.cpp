// The two activity logs: line formats, the log setting, and files that
// cannot be written. Each case runs in a directory of its own.
#include "stats/activity_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "scoped_directory.h"
#include "server_fixture.h"

namespace gabbleton::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kFull = "GabbletonFull.LOG";
const fs::path kUsers = "GabbletonUsers.LOG";

class ActivityLogTest : public ServerFixture {
 protected:
  static std::string Contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // A participant in slot 2 of forum 1 who entered `secondsAgo` before now.
  void SeatParticipant(std::int64_t secondsAgo) {
    Participant& bo = server.state.ForumParticipants[1].Slots[2];
    bo.NameText = "Bo [10.0.0.4]";
    bo.Entry = clock.now - secondsAgo;
    bo.LastActivity = clock.now - 125;
    bo.SexAge = "F/??";
    bo.UserAgent = "Mozilla/5.0 (X11; \"Linux\")";
  }

  ScopedWorkingDirectory directory_;
};

TEST_F(ActivityLogTest, FullLogLinesAreAppended) {
  server.settings.LogSetting = 0;
  ProcessLog(server, 0, "Al \"the\" <pal>", 3, FullLog, 1);
  clock.now += 61;
  ProcessLog(server, 12, "", 7, FullLog, 4);
  EXPECT_EQ(Contents(kFull),
            "\"Tue 03 Sep 2024 09:05:07\",\"host3.example\",\"10.0.0.3\",\" 0\","
            "\"Al \"\"the\"\" <pal>\"\r\n"
            "\"Tue 03 Sep 2024 09:06:08\",\"host7.example\",\"10.0.0.7\",\" 12\",\"\"\r\n");
  EXPECT_FALSE(fs::exists(kUsers));
}

TEST_F(ActivityLogTest, UsersLogLineReadsTheParticipantsSlot) {
  struct Case {
    std::int64_t secondsAgo;  // entry, with the idle limit of 120
    std::string stay;
  };
  const std::vector<Case> cases = {{330, "210"}, {120, ""}, {100, "-20"}, {1000120, "1000000"}};
  std::string expected;
  for (const Case& c : cases) {
    SeatParticipant(c.secondsAgo);
    ProcessLog(server, 1, "ignored", 0, UsersLog, 2);
    expected += "\"Tue 03 Sep 2024 09:05:07\",\"LOGOFF\",\" 1\",\"Bo [10.0.0.4]\",\"" + c.stay +
                "\",\"F/??\",\"Mozilla/5.0 (X11; \"\"Linux\"\")\"\r\n";
  }
  EXPECT_EQ(Contents(kUsers), expected);
  EXPECT_FALSE(fs::exists(kFull));
}

TEST_F(ActivityLogTest, VisitorTextCannotForgeOrSplitARecord) {
  server.settings.LogSetting = 0;
  // A name that would end its record and forge another one, or add fields
  // to its own: the line break becomes blanks, each quote is doubled.
  ProcessLog(server, 0, "Al\r\n\"Mon 02 Sep 2024 00:00:00\",\"x\",\"y\",\" 0\",\"Eve\x7F\t", 3,
             FullLog, 1);
  EXPECT_EQ(Contents(kFull),
            "\"Tue 03 Sep 2024 09:05:07\",\"host3.example\",\"10.0.0.3\",\" 0\","
            "\"Al  \"\"Mon 02 Sep 2024 00:00:00\"\",\"\"x\"\",\"\"y\"\",\"\" 0\"\",\"\"Eve  \"\r\n");

  SeatParticipant(330);
  Participant& bo = server.state.ForumParticipants[1].Slots[2];
  bo.NameText = "Bo\n [10.0.0.4]";
  bo.SexAge = std::string("F/\0", 3) + "?";
  bo.UserAgent = "Agent\rSplit\nX";
  ProcessLog(server, 1, "ignored", 0, UsersLog, 2);
  EXPECT_EQ(Contents(kUsers),
            "\"Tue 03 Sep 2024 09:05:07\",\"LOGOFF\",\" 1\",\"Bo  [10.0.0.4]\",\"210\","
            "\"F/ ?\",\"Agent Split X\"\r\n");
}

TEST_F(ActivityLogTest, LogSettingDecidesOnlyTheFullLog) {
  struct Case {
    int logSetting;
    bool fullWritten;
  };
  for (const Case& c : {Case{0, true}, Case{1, false}, Case{2, false}, Case{-1, false}}) {
    fs::remove(kFull);
    fs::remove(kUsers);
    FollowMovedLogs(server);  // as the tick does after a rotation
    server.settings.LogSetting = c.logSetting;
    SeatParticipant(330);
    ProcessLog(server, 1, "Al", 3, FullLog, 2);
    ProcessLog(server, 1, "Bo", 0, UsersLog, 2);
    EXPECT_EQ(fs::exists(kFull), c.fullWritten) << "setting " << c.logSetting;
    // The users log leaves the setting to its caller.
    EXPECT_TRUE(fs::exists(kUsers)) << "setting " << c.logSetting;
  }
}

TEST_F(ActivityLogTest, OtherLogTypesAndMissingSlotsWriteNothing) {
  server.settings.LogSetting = 0;
  SeatParticipant(330);
  for (std::int16_t logType : {0, 3, -1}) ProcessLog(server, 1, "Al", 3, logType, 2);
  ProcessLog(server, 101, "Al", 0, UsersLog, 2);
  ProcessLog(server, -1, "Al", 0, UsersLog, 2);
  ProcessLog(server, 1, "Al", 0, UsersLog, 101);
  ProcessLog(server, 100, "Al", 0, UsersLog, 101);  // past the last store: the sanitizer sees it
  ProcessLog(server, 1, "Al", 0, UsersLog, -1);
  EXPECT_TRUE(fs::is_empty(fs::current_path()));
}

TEST_F(ActivityLogTest, UnwritableFileLosesTheLineQuietly) {
  server.settings.LogSetting = 0;
  fs::create_directory(kFull);
  EXPECT_NO_THROW(ProcessLog(server, 0, "Al", 3, FullLog, 1));
  EXPECT_TRUE(fs::is_directory(kFull));
  EXPECT_TRUE(fs::is_empty(kFull));
}

// The file stays open between lines, yet a file the operator moved, deleted
// or replaced is written behind the name's back only until the tick looks
// the name up: the next line goes to the file under the name.
TEST_F(ActivityLogTest, TheNextLineGoesToTheFileUnderTheName) {
  const std::string first = "\"Tue 03 Sep 2024 09:05:07\",\"host3.example\",\"10.0.0.3\",\" 0\",\"Al\"\r\n";
  const std::string second = "\"Tue 03 Sep 2024 09:05:07\",\"host4.example\",\"10.0.0.4\",\" 0\",\"Cy\"\r\n";
  struct Case {
    const char* what;
    void (*act)();
    std::string named;  // the file under the name afterwards
    std::string moved;  // the moved file afterwards, if any
    bool tick = true;   // the tick looked the name up between the lines
  };
  const fs::path moved = "GabbletonFull.old";
  const Case cases[] = {
      {"kept", [] {}, first + second, ""},
      {"deleted", [] { fs::remove(kFull); }, second, ""},
      {"moved", [] { fs::rename(kFull, "GabbletonFull.old"); }, second, first},
      {"replaced",
       [] {
         std::ofstream("GabbletonFull.new", std::ios::binary) << "kept\r\n";
         fs::rename("GabbletonFull.new", kFull);
       },
       "kept\r\n" + second, ""},
      // Before the tick, the moved file is still the one written: no line is lost.
      {"moved, no tick yet", [] { fs::rename(kFull, "GabbletonFull.old"); }, "", first + second, false},
  };
  server.settings.LogSetting = 0;
  for (const Case& c : cases) {
    fs::remove(kFull);
    fs::remove(moved);
    FollowMovedLogs(server);
    ProcessLog(server, 0, "Al", 3, FullLog, 1);
    c.act();
    if (c.tick) FollowMovedLogs(server);
    ProcessLog(server, 0, "Cy", 4, FullLog, 1);
    EXPECT_EQ(fs::exists(kFull) ? Contents(kFull) : "", c.named) << c.what;
    EXPECT_EQ(fs::exists(moved) ? Contents(moved) : "", c.moved) << c.what;
  }
}

}  // namespace
}  // namespace gabbleton::testing
