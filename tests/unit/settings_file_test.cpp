// The settings file: what SaveSettings writes, what LoadSettings reads back
// (keys, forum lines, failures) and the change rules of the numeric boxes.
#include "config/settings_file.h"
#include "server/trusted_proxy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fakes.h"
#include "scoped_directory.h"

namespace gabbleton {
namespace {

namespace fs = std::filesystem;
using testing::FakePanel;

// Every test runs in a fresh directory of its own, which becomes the working
// directory while the test runs.
class SettingsFileTest : public ::testing::Test {
 protected:
  // The settings as start-up has them just before loading.
  static ServerSettings StartSettings() {
    ServerSettings settings;
    settings.ForumsList = {"Main Forum"};
    settings.LocalServerName = "gabhost";
    return settings;
  }

  static void WriteSettingsFile(const std::string& text) {
    std::ofstream out(SettingsFileName, std::ios::binary);
    out << text;
  }

  static std::string ReadSettingsFile() {
    std::ifstream in(SettingsFileName, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The error numbers of the loading failures shown, in order; checks that
  // each was shown as a loading failure.
  static std::vector<int> ErrorNumbers(const FakePanel& panel) {
    const std::string prefix = "Error - Caught in 'LoadSettings' #";
    std::vector<int> numbers;
    for (const auto& message : panel.messages) {
      EXPECT_EQ(message.icon, MessageIcon::None);
      EXPECT_EQ(message.title, "gabbleton");
      if (message.text.rfind(prefix, 0) != 0) {
        ADD_FAILURE() << "not a loading failure: " << message.text;
        numbers.push_back(-1);
        continue;
      }
      numbers.push_back(std::stoi(message.text.substr(prefix.size())));
    }
    return numbers;
  }

  // Writes text as the settings file, loads it into settings and gives the
  // error numbers shown.
  static std::vector<int> LoadText(ServerSettings& settings, const std::string& text) {
    WriteSettingsFile(text);
    FakePanel panel;
    LoadSettings(settings, panel);
    return ErrorNumbers(panel);
  }

  static std::vector<std::string> DirectoryEntries() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(".")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  testing::ScopedWorkingDirectory scoped_;
  fs::path directory_ = scoped_.path();
};

using Errors = std::vector<int>;
using Names = std::vector<std::string>;

TEST_F(SettingsFileTest, FirstStartWithoutFileCreatesItEmptyAndSetsDefaults) {
  ServerSettings settings = StartSettings();
  FakePanel panel;

  LoadSettings(settings, panel);

  EXPECT_TRUE(panel.messages.empty());
  ASSERT_TRUE(fs::is_regular_file(SettingsFileName));
  EXPECT_EQ(fs::file_size(SettingsFileName), 0u);
  EXPECT_EQ(settings.LogSetting, 0);
  EXPECT_EQ(settings.MaxMessages, 25);
  EXPECT_EQ(settings.MaxMessagesText, "25");
  EXPECT_EQ(settings.IdleLimit, 120);
  EXPECT_EQ(settings.IdleLimitText, "120");
  EXPECT_EQ(settings.PortNumber, "8001");
  EXPECT_EQ(settings.HTMLPath, "\\");
  EXPECT_EQ(settings.GMTAdjust, "-0600");
  EXPECT_EQ(settings.ShowHostName, 1);
  EXPECT_EQ(settings.LocalServerName, "gabhost");
  EXPECT_EQ(settings.ForumsList, Names{"Main Forum"});
}

TEST_F(SettingsFileTest, SaveWritesEveryLineInOrderAndReplacesTheOldFile) {
  WriteSettingsFile(std::string(2000, 'x'));
  ServerSettings settings = StartSettings();
  settings.LogSetting = 1;
  settings.PortNumber = "  8080 ";
  settings.MaxMessages = 40;
  settings.MaxMessagesText = "40 messages";
  settings.HTMLPath = " \\html\\ ";
  settings.LocalServerName = " chat.example ";
  settings.ShowHostName = 1;
  settings.IdleLimit = 300;
  settings.GMTAdjust = " +0100 ";
  settings.ForumsList = {"Main Forum", " Chess ", "", "Board Games", "d", "e", "f", "g", "h", "i",
                         "j",          "k",       "Twelfth"};
  FakePanel panel;

  EXPECT_TRUE(SaveSettings(settings, panel));

  EXPECT_TRUE(panel.messages.empty());
  EXPECT_EQ(ReadSettingsFile(),
            "[Gabbleton]\r\n"
            "LogSettings=1\r\n"
            "PortNumber=8080\r\n"
            "MaxMessages=40\r\n"
            "HTMLPath=\\html\\\r\n"
            "LocalServerName=chat.example\r\n"
            "ShowHostName= 1\r\n"
            "IdleLimit=300\r\n"
            "GMTAdjust=+0100\r\n"
            "[Forums]\r\n"
            "Forum#001=Chess\r\n"
            "Forum#002=\r\n"
            "Forum#003=Board Games\r\n"
            "Forum#004=d\r\n"
            "Forum#005=e\r\n"
            "Forum#006=f\r\n"
            "Forum#007=g\r\n"
            "Forum#008=h\r\n"
            "Forum#009=i\r\n"
            "Forum#010=j\r\n"
            "Forum#011=k\r\n"
            "Forum#012=Twelfth\r\n");
  // No temporary file is left behind.
  EXPECT_EQ(DirectoryEntries(), Names{SettingsFileName});
}

TEST_F(SettingsFileTest, SaveWritesNoDigitWhenNoLogOptionIsSelected) {
  ServerSettings settings = StartSettings();
  settings.LogSetting = -1;
  FakePanel panel;

  ASSERT_TRUE(SaveSettings(settings, panel));

  EXPECT_NE(ReadSettingsFile().find("\r\nLogSettings=\r\nPortNumber="), std::string::npos);
}

TEST_F(SettingsFileTest, SavedFileLoadsBackEveryFieldAndForumInOrder) {
  struct Case {
    int logSetting;
    int showHostName;
    std::int16_t idleLimit;
  };
  const Case cases[] = {{0, 2, 0}, {1, 0, -5}, {2, 1, 900}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "log " << c.logSetting << ", host " << c.showHostName);
    ServerSettings saved = StartSettings();
    saved.LogSetting = c.logSetting;
    saved.PortNumber = "8123";
    saved.MaxMessages = 70;
    saved.MaxMessagesText = "70";
    saved.HTMLPath = "\\templates\\";
    saved.LocalServerName = "chat.example";
    saved.ShowHostName = c.showHostName;
    saved.IdleLimit = c.idleLimit;
    saved.GMTAdjust = "+0930";
    saved.ForumsList = {"Main Forum", "Chess", "", "Board Games", "Music"};
    FakePanel savePanel;
    ASSERT_TRUE(SaveSettings(saved, savePanel));

    ServerSettings loaded = StartSettings();
    FakePanel loadPanel;
    LoadSettings(loaded, loadPanel);

    EXPECT_TRUE(loadPanel.messages.empty());
    EXPECT_EQ(loaded.LogSetting, c.logSetting);
    EXPECT_EQ(loaded.PortNumber, "8123");
    EXPECT_EQ(loaded.MaxMessages, 70);
    EXPECT_EQ(loaded.MaxMessagesText, "70");
    EXPECT_EQ(loaded.HTMLPath, "\\templates\\");
    EXPECT_EQ(loaded.LocalServerName, "chat.example");
    EXPECT_EQ(loaded.ShowHostName, c.showHostName);
    EXPECT_EQ(loaded.IdleLimit, c.idleLimit);
    EXPECT_EQ(loaded.IdleLimitText, PlainText(c.idleLimit));
    EXPECT_EQ(loaded.GMTAdjust, "+0930");
    EXPECT_EQ(loaded.ForumsList, saved.ForumsList);
  }
}

TEST_F(SettingsFileTest, LogSettingsSelectsTheRoundedOptionUpToTwo) {
  struct Case {
    std::string file;
    int expected;
    Errors errors;
  };
  const Case cases[] = {
      {"LogSettings=3\r\n", 1, {}},     // above 2: the option stays
      {"LogSettings=2.5\r\n", 1, {}},   // above 2 before rounding
      {"LogSettings=1.5\r\n", 2, {}},   // halves go to the even option
      {"LogSettings=0.5\r\n", 0, {}},
      {"LogSettings=-0.4\r\n", 0, {}},
      {"LogSettings= 2\r\n", 2, {}},
      {"LogSettings=abc\r\n", 0, {}},   // no number reads as 0
      {"LogSettings=-1\r\n", 1, {5}},   // names no option
      {"LogSettings=-1e9\r\n", 1, {6}},
      {"", 0, {}},                      // absent key selects the first option
      {"LogSettings=2", 0, {}},         // no line end: as if absent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ServerSettings settings = StartSettings();
    settings.LogSetting = 1;

    EXPECT_EQ(LoadText(settings, c.file), c.errors);
    EXPECT_EQ(settings.LogSetting, c.expected);
  }
}

TEST_F(SettingsFileTest, MaxMessagesReadsTheWholeValueAndFallsBackTo25) {
  struct Case {
    std::string file;
    std::int16_t expected;
    std::string expectedText;
    Errors errors;
  };
  const Case cases[] = {
      {"MaxMessages=40\r\n", 40, "40", {}},
      {"MaxMessages= 30 \r\n", 30, " 30 ", {}},  // spaces around a number are allowed
      {"MaxMessages=2.5\r\n", 2, "2.5", {}},
      {"MaxMessages=1e2\r\n", 100, "1e2", {}},
      {"MaxMessages=0\r\n", 25, "25", {}},
      {"MaxMessages=-5\r\n", 25, "25", {}},
      {"MaxMessages=abc\r\n", 25, "25", {13}},
      {"MaxMessages=\r\n", 25, "25", {13}},
      {"MaxMessages=12x\r\n", 12, "12x", {13}},   // the change rule's number stays
      {"MaxMessages=&H20\r\n", 32, "&H20", {13}},  // hexadecimal is no whole number
      {"MaxMessages=40000\r\n", 25, "25", {6}},
      {"MaxMessages=9E9\r\n", 25, "25", {6}},
      {"", 25, "25", {}},
      {"MaxMessages=50", 25, "25", {}},  // no line end: as if absent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ServerSettings settings = StartSettings();

    EXPECT_EQ(LoadText(settings, c.file), c.errors);
    EXPECT_EQ(settings.MaxMessages, c.expected);
    EXPECT_EQ(settings.MaxMessagesText, c.expectedText);
  }
}

TEST_F(SettingsFileTest, IdleLimitReadsTheWholeValueWithoutLowerBound) {
  struct Case {
    std::string file;
    std::int16_t expected;
    std::string expectedText;
    Errors errors;
  };
  const Case cases[] = {
      {"IdleLimit=0\r\n", 0, "0", {}},
      {"IdleLimit=-30\r\n", -30, "-30", {}},
      {"IdleLimit=300\r\n", 300, "300", {}},
      {"IdleLimit=45x\r\n", 45, "45x", {13}},
      {"IdleLimit=abc\r\n", 0, "abc", {13}},
      {"IdleLimit=40000\r\n", 0, "40000", {6}},  // both readings overflow: stays 0
      {"", 120, "120", {}},
      {"IdleLimit=30", 120, "120", {}},  // no line end: as if absent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ServerSettings settings = StartSettings();

    EXPECT_EQ(LoadText(settings, c.file), c.errors);
    EXPECT_EQ(settings.IdleLimit, c.expected);
    EXPECT_EQ(settings.IdleLimitText, c.expectedText);
  }
}

TEST_F(SettingsFileTest, ShowHostNameTakesOnlyTheThreeStates) {
  struct Case {
    std::string file;
    int expected;
    Errors errors;
  };
  const Case cases[] = {
      {"ShowHostName= 0\r\n", 0, {}},
      {"ShowHostName= 2\r\n", 2, {}},
      {"ShowHostName=x\r\n", 0, {}},  // no number reads as 0
      {"ShowHostName=3\r\n", 1, {5}},
      {"ShowHostName=-1\r\n", 1, {5}},
      {"ShowHostName=99999\r\n", 1, {6}},
      {"", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ServerSettings settings = StartSettings();

    EXPECT_EQ(LoadText(settings, c.file), c.errors);
    EXPECT_EQ(settings.ShowHostName, c.expected);
  }
}

TEST_F(SettingsFileTest, KeyMatchesExactlyAndItsValueRunsToTheLineEnd) {
  struct Case {
    std::string file;
    std::string expected;
  };
  const Case cases[] = {
      {"PortNumber=9000\r\n", "9000"},
      {"PortNumber =9000\r\n", "8001"},  // blank before "=": no match
      {"portnumber=9000\r\n", "8001"},   // letter case must match
      {"PortNumber= 9000\r\n", " 9000"},  // the blank belongs to the value
      {"PortNumber=9000 \r\nGMTAdjust=x\r\n", "9000 "},
      {"PortNumber=9000", "8001"},       // last line without line end
      {"PortNumber=9000\n", "8001"},     // a bare line feed is no line end
      {"PortNumber=1\r\nPortNumber=2\r\n", "1"},
      {"[Gabbleton]\r\nXPortNumber=9000\r\n", "9000"},
      {"   PortNumber=9000\r\n   ", "9000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ServerSettings settings = StartSettings();

    EXPECT_EQ(LoadText(settings, c.file), Errors{});
    EXPECT_EQ(settings.PortNumber, c.expected);
  }
}

TEST_F(SettingsFileTest, ForumLinesLoadInLineOrderFromTheEleventhCharacter) {
  struct Case {
    std::string file;
    Names forums;
    Errors errors;
  };
  const Case cases[] = {
      {"[Forums]\r\nForum#001=Chess\r\nForum#002=Music\r\n", {"Chess", "Music"}, {}},
      {"Forum#005=Five\r\nForum#002=Two\r\n", {"Five", "Two"}, {}},
      {"Forum#7=Chess\r\n", {"ess"}, {}},
      {"Forum#7=\r\nForum#002=Art\r\n", {"Art"}, {5}},
      {"Forum#001=\r\nForum#002= Spaced \r\n", {"", " Spaced "}, {}},
      {"Forum#001=A\r\nForum#002=B", {"A"}, {}},  // last line without line end
      {"Forum#001=A\r\nForum#002=B\r\nForum#003=C", {"A", "B"}, {}},
      {"GMTAdjust=Forum#001=X\r\n", {"X"}, {}},  // a value can start a forum line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ServerSettings settings = StartSettings();
    Names expected = {"Main Forum"};
    expected.insert(expected.end(), c.forums.begin(), c.forums.end());

    EXPECT_EQ(LoadText(settings, c.file), c.errors);
    EXPECT_EQ(settings.ForumsList, expected);
  }
}

TEST_F(SettingsFileTest, ForumListStopsAtItsBound) {
  struct Case {
    int lines;
    Errors errors;
  };
  const Case cases[] = {{100, {}}, {105, {9}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    std::string file = "[Forums]\r\n";
    for (int p = 1; p <= c.lines; ++p) {
      file += "Forum#" + PatternText(p, "000") + "=Room" + std::to_string(p) + "\r\n";
    }
    ServerSettings settings = StartSettings();

    EXPECT_EQ(LoadText(settings, file), c.errors);
    ASSERT_EQ(settings.ForumsList.size(), 101u);
    EXPECT_EQ(settings.ForumsList[1], "Room1");
    EXPECT_EQ(settings.ForumsList[100], "Room100");
  }
}

TEST_F(SettingsFileTest, OnlyTheFirst10240CharactersAreRead) {
  const std::string forumLine = "Forum#001=" + std::string(190, 'n') + "\r\n";
  std::string file = "PortNumber=9000\r\n";
  int whole = 0;
  while (file.size() + forumLine.size() <= 10240) {
    file += forumLine;
    ++whole;
  }
  ASSERT_LT(file.size(), 10240u);  // the next forum line is cut by the limit
  file += forumLine;
  file += "IdleLimit=30\r\n" + forumLine;
  ServerSettings settings = StartSettings();

  EXPECT_EQ(LoadText(settings, file), Errors{});
  EXPECT_EQ(settings.PortNumber, "9000");
  EXPECT_EQ(settings.ForumsList.size(), static_cast<std::size_t>(whole) + 1);
  EXPECT_EQ(settings.IdleLimit, 120);
}

TEST_F(SettingsFileTest, GarbageInEveryKeyIsReportedAndLoadingGoesOn) {
  const std::string file =
      "LogSettings=-7\r\n"
      "PortNumber=\x01\xff\r\n"
      "MaxMessages=zz\r\n"
      "HTMLPath=Forum#\r\n"
      "LocalServerName=\r\n"
      "ShowHostName=5\r\n"
      "IdleLimit=1e99\r\n"
      "GMTAdjust=&H\r\n"
      "Forum#1=\r\n";
  ServerSettings settings = StartSettings();
  WriteSettingsFile(file);
  FakePanel panel;

  EXPECT_NO_THROW(LoadSettings(settings, panel));

  EXPECT_EQ(ErrorNumbers(panel), (Errors{5, 13, 5, 6, 5, 5}));
  ASSERT_FALSE(panel.messages.empty());
  EXPECT_EQ(panel.messages[0].text,
            "Error - Caught in 'LoadSettings' # 5 - Invalid procedure call or argument");
  EXPECT_EQ(settings.LogSetting, 2);
  EXPECT_EQ(settings.PortNumber, "\x01\xff");
  EXPECT_EQ(settings.MaxMessages, 25);
  EXPECT_EQ(settings.HTMLPath, "Forum#");
  EXPECT_EQ(settings.LocalServerName, "");
  EXPECT_EQ(settings.ShowHostName, 1);
  EXPECT_EQ(settings.IdleLimit, 0);
  EXPECT_EQ(settings.IdleLimitText, "1e99");
  EXPECT_EQ(settings.GMTAdjust, "&H");
  EXPECT_EQ(settings.ForumsList, Names{"Main Forum"});
}

TEST_F(SettingsFileTest, UnreadableFileCountsAsEmpty) {
  fs::create_directory(SettingsFileName);
  ServerSettings settings = StartSettings();
  FakePanel panel;

  EXPECT_NO_THROW(LoadSettings(settings, panel));

  EXPECT_EQ(ErrorNumbers(panel), Errors{75});
  EXPECT_EQ(settings.LogSetting, 0);
  EXPECT_EQ(settings.MaxMessages, 25);
  EXPECT_EQ(settings.IdleLimit, 120);
  EXPECT_EQ(settings.PortNumber, "8001");
  EXPECT_EQ(settings.ForumsList, Names{"Main Forum"});
}

TEST_F(SettingsFileTest, FileThatCannotBeCreatedCountsAsEmpty) {
  // Nothing can be created in a working directory that no longer exists.
  fs::remove(directory_);
  ServerSettings settings = StartSettings();
  FakePanel panel;

  EXPECT_NO_THROW(LoadSettings(settings, panel));

  EXPECT_EQ(ErrorNumbers(panel), Errors{75});
  EXPECT_EQ(settings.MaxMessages, 25);
  EXPECT_EQ(settings.IdleLimit, 120);
}

TEST_F(SettingsFileTest, SaveOverADirectoryFailsWithAMessage) {
  fs::create_directory(SettingsFileName);
  ServerSettings settings = StartSettings();
  FakePanel panel;

  bool saved = true;
  EXPECT_NO_THROW(saved = SaveSettings(settings, panel));

  EXPECT_FALSE(saved);
  ASSERT_EQ(panel.messages.size(), 1u);
  EXPECT_NE(panel.messages[0].text.find(SettingsFileName), std::string::npos);
  EXPECT_EQ(panel.messages[0].icon, MessageIcon::Critical);
  EXPECT_EQ(panel.messages[0].title, "Gabbleton");
  EXPECT_TRUE(fs::is_directory(SettingsFileName));
  EXPECT_EQ(DirectoryEntries(), Names{SettingsFileName});
}

TEST_F(SettingsFileTest, SaveIntoAVanishedDirectoryFailsWithAMessage) {
  fs::remove(directory_);
  ServerSettings settings = StartSettings();
  FakePanel panel;

  bool saved = true;
  EXPECT_NO_THROW(saved = SaveSettings(settings, panel));

  EXPECT_FALSE(saved);
  ASSERT_EQ(panel.messages.size(), 1u);
  EXPECT_EQ(panel.messages[0].icon, MessageIcon::Critical);
  EXPECT_EQ(panel.messages[0].title, "Gabbleton");
}

TEST_F(SettingsFileTest, ChangeRulesKeepTheTextAndRoundTheLeadingNumber) {
  struct Case {
    std::string text;
    std::int16_t expected;
  };
  const std::int16_t previous = 77;
  const Case cases[] = {
      {"30", 30},
      {" 12abc", 12},
      {"abc", 0},
      {"", 0},
      {"2.5", 2},
      {"3.5", 4},
      {"-32768", -32768},
      {"32767.4", 32767},
      {"32767.5", previous},  // rounds to 32768: out of range
      {"9E9", previous},
      {"-40000", previous},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ServerSettings settings;
    settings.IdleLimit = previous;
    settings.MaxMessages = previous;

    SetIdleLimitText(settings, c.text);
    SetMaxMessagesText(settings, c.text);

    EXPECT_EQ(settings.IdleLimitText, c.text);
    EXPECT_EQ(settings.IdleLimit, c.expected);
    EXPECT_EQ(settings.MaxMessagesText, c.text);
    EXPECT_EQ(settings.MaxMessages, c.expected);
  }
}

}  // namespace
}  // namespace gabbleton

namespace {

TEST(TrustedProxy, MatchesOnlyListedAddresses) {
  gabbleton::ServerSettings settings;
  EXPECT_FALSE(gabbleton::IsTrustedProxy(settings, "127.0.0.1"));
  settings.TrustedProxy = "127.0.0.1, 10.0.0.2 ,::1";
  for (const char* listed : {"127.0.0.1", "10.0.0.2", "::1"}) {
    EXPECT_TRUE(gabbleton::IsTrustedProxy(settings, listed)) << listed;
  }
  for (const char* other : {"", "127.0.0.10", "10.0.0", "0.0.2"}) {
    EXPECT_FALSE(gabbleton::IsTrustedProxy(settings, other)) << other;
  }
}

}  // namespace
