// The settings file: what SaveSettings writes, what LoadSettings reads back
// (keys, forum lines, failures) and the change rules of the numeric boxes.
// One file past 700 lines: every case writes a file with the fixture's
// builders and reads it back, the file's whole grammar in one place.
#include "app/startup.h"
#include "config/settings_file.h"
#include "net/trusted_proxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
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
  // error numbers shown; the warnings written go to `warnings` when given.
  static std::vector<int> LoadText(ServerSettings& settings, const std::string& text,
                                   std::string* warnings = nullptr) {
    WriteSettingsFile(text);
    FakePanel panel;
    std::ostringstream written;
    LoadSettings(settings, panel, written);
    if (warnings != nullptr) *warnings = written.str();
    return ErrorNumbers(panel);
  }

  // The text with every CR LF made a bare LF, as a Linux editor saves it.
  static std::string WithLineFeeds(std::string text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      result += text[i];
    }
    return result;
  }

  // The four ways an editor may end the lines of the same file.
  static std::vector<std::string> LineEndVariants(const std::string& crlfText) {
    std::string lastCut = crlfText;
    lastCut.resize(lastCut.size() - 2);
    std::string lfText = WithLineFeeds(crlfText);
    std::string lfLastCut = lfText;
    lfLastCut.pop_back();
    return {crlfText, lfText, lastCut, lfLastCut};
  }

  // The words of each warning line, "gabbleton: FILE:LINE: " left out.
  static std::vector<std::string> ProblemWords(const std::string& warnings) {
    std::vector<std::string> words;
    std::istringstream lines(warnings);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t at = line.find(": ", line.find("Gabbleton.INI"));
      words.push_back(at == std::string::npos ? line : line.substr(at + 2));
    }
    return words;
  }

  static std::vector<std::string> DirectoryEntries() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(".")) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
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
      {"LogSettings=2", 2, {}},         // the end of the file ends the line
      {"LogSettings=2\n", 2, {}},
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
      {"MaxMessages=99999x", 25, "25", {13}},  // the change rule's number overflows too
      {"MaxMessages=50", 50, "50", {}},  // the end of the file ends the line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ServerSettings settings = StartSettings();

    EXPECT_EQ(LoadText(settings, c.file), c.errors);
    EXPECT_EQ(settings.MaxMessages, c.expected);
    EXPECT_EQ(settings.MaxMessagesText, c.expectedText);
  }
}

TEST_F(SettingsFileTest, IdleLimitReadsTheWholeValueWithoutLowerBoundAndFallsBackOnOverflow) {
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
      // A number beyond the range gives the default, never a limit of 0.
      {"IdleLimit=40000\r\n", 120, "120", {6}},
      {"IdleLimit=99999\r\n", 120, "120", {6}},
      {"IdleLimit=-99999\n", 120, "120", {6}},
      {"IdleLimit=99999x\r\n", 120, "120", {13}},
      {"IdleLimit=1e99\r\n", 120, "120", {6}},
      {"", 120, "120", {}},
      {"IdleLimit=30", 30, "30", {}},  // the end of the file ends the line
      {"IdleLimit=30\n", 30, "30", {}},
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
      {"PortNumber=9000", "9000"},       // the end of the file ends the line
      {"PortNumber=9000\n", "9000"},     // a bare line feed ends it too
      {"PortNumber=9000\nGMTAdjust=x\n", "9000"},
      {"PortNumber=90\r00\r\n", "90\r00"},  // a lone CR is part of the value
      {"PortNumber=1\r\nPortNumber=2\r\n", "1"},
      {"[Gabbleton]\r\nXPortNumber=9000\r\n", "8001"},  // a key counts only at a line's start
      {"   PortNumber=9000\r\n   ", "9000"},
      {"[Gabbleton]\r\n \t PortNumber=9000\r\n", "9000"},  // blanks before a key are passed over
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
    std::string warnings;  // what the operator is told on stderr
  };
  const Case cases[] = {
      {"[Forums]\r\nForum#001=Chess\r\nForum#002=Music\r\n", {"Chess", "Music"}, {}, ""},
      {"[Forums]\nForum#001=Chess\nForum#002=Music\n", {"Chess", "Music"}, {}, ""},
      {"Forum#005=Five\r\nForum#002=Two\r\n", {"Five", "Two"}, {}, ""},
      {"Forum#7=Chess\r\n",
       {"ess"},
       {},
       "gabbleton: Gabbleton.INI:1: forum line \"Forum#7=Chess\" has no three-digit number; its "
       "name is read from the eleventh character: \"ess\"\n"},
      {"Forum#0012=Chess\n",
       {"=Chess"},
       {},
       "gabbleton: Gabbleton.INI:1: forum line \"Forum#0012=Chess\" has no three-digit number; its "
       "name is read from the eleventh character: \"=Chess\"\n"},
      {"Forum#7=\r\nForum#002=Art\r\n",
       {"Art"},
       {5},
       "gabbleton: Gabbleton.INI:1: forum line \"Forum#7=\" has no three-digit number; it is too "
       "short to hold a name\n"},
      {"Forum#001=\r\nForum#002= Spaced \r\n", {"", " Spaced "}, {}, ""},
      // The end of the file ends the last line.
      {"Forum#001=A\r\nForum#002=B", {"A", "B"}, {}, ""},
      {"Forum#001=A\nForum#002=B\nForum#003=C", {"A", "B", "C"}, {}, ""},
      {"Forum#001=A\r\nForum#002=B\nForum#003=C\r\n", {"A", "B", "C"}, {}, ""},
      {"GMTAdjust=Forum#001=X\r\n", {}, {}, ""},  // a value never starts a forum line
      {"[Forums]\r\n  Forum#001=Indented\r\n", {"Indented"}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ServerSettings settings = StartSettings();
    Names expected = {"Main Forum"};
    expected.insert(expected.end(), c.forums.begin(), c.forums.end());
    std::string warnings;

    EXPECT_EQ(LoadText(settings, c.file, &warnings), c.errors);
    EXPECT_EQ(settings.ForumsList, expected);
    EXPECT_EQ(warnings, c.warnings);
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

TEST_F(SettingsFileTest, TheWholeFileIsReadHoweverLong) {
  // A first line far beyond any old read limit, then settings and forums,
  // and the [Gabbleton] section once more after them.
  const std::string forumLine = "Forum#001=" + std::string(190, 'n') + "\r\n";
  std::string file = "[Gabbleton" + std::string(50000, ' ') + "]\r\nPortNumber=9000\r\n[Forums]\r\n";
  for (int p = 0; p < 99; ++p) file += forumLine;
  file += "Forum#100=Last\r\n[Gabbleton]\r\nIdleLimit=30\r\n";
  ServerSettings settings = StartSettings();

  EXPECT_EQ(LoadText(settings, file), Errors{});
  EXPECT_EQ(settings.PortNumber, "9000");
  EXPECT_EQ(settings.IdleLimit, 30);
  ASSERT_EQ(settings.ForumsList.size(), 101u);
  EXPECT_EQ(settings.ForumsList[100], "Last");
}

TEST_F(SettingsFileTest, LinuxLineEndsAndAMissingLastLineEndReadAsSaved) {
  ServerSettings saved = StartSettings();
  saved.LogSetting = 1;
  saved.PortNumber = "8123";
  saved.MaxMessages = 70;
  saved.MaxMessagesText = "70";
  saved.HTMLPath = "\\templates\\";
  saved.LocalServerName = "chat.example";
  saved.ShowHostName = 0;
  saved.IdleLimit = 45;
  saved.GMTAdjust = "+0930";
  saved.ForumsList = {"Main Forum", "Chess", "", "Board Games", "Music"};
  FakePanel savePanel;
  ASSERT_TRUE(SaveSettings(saved, savePanel));
  const std::string crlfText = ReadSettingsFile();

  for (const std::string& text : LineEndVariants(crlfText)) {
    SCOPED_TRACE(text);
    ServerSettings loaded = StartSettings();

    EXPECT_EQ(LoadText(loaded, text), Errors{});

    EXPECT_EQ(loaded.LogSetting, 1);
    EXPECT_EQ(loaded.PortNumber, "8123");
    EXPECT_EQ(loaded.MaxMessages, 70);
    EXPECT_EQ(loaded.HTMLPath, "\\templates\\");
    EXPECT_EQ(loaded.LocalServerName, "chat.example");
    EXPECT_EQ(loaded.ShowHostName, 0);
    EXPECT_EQ(loaded.IdleLimit, 45);
    EXPECT_EQ(loaded.GMTAdjust, "+0930");
    EXPECT_EQ(loaded.ForumsList, saved.ForumsList);
    // Saving again writes CR LF line ends, the same bytes as before.
    FakePanel panel;
    ASSERT_TRUE(SaveSettings(loaded, panel));
    EXPECT_EQ(ReadSettingsFile(), crlfText);
  }
}

TEST_F(SettingsFileTest, KeysBeyondTheWindowRoundTripUnderEveryLineEnd) {
  ServerSettings saved = StartSettings();
  saved.PortNumber = "8123";
  saved.MaxMessages = 25;
  saved.IdleLimit = 120;
  saved.ForumsList = {"Main Forum", "Chess"};
  saved.PublicURL = "https://chat.example.org/chat/";
  saved.TrustedProxy = "127.0.0.1, ::1";
  saved.Charset = "utf-8";
  saved.RequestGrace = "5";
  saved.MaxPerAddress = "0";
  saved.Conversation = "1";
  saved.Scrollback = "40";
  saved.MaxListeners = "5000";
  saved.Banned = {"10.0.0.9", "2001:db8::1"};
  FakePanel savePanel;
  ASSERT_TRUE(SaveSettings(saved, savePanel));
  const std::string crlfText = ReadSettingsFile();
  EXPECT_NE(crlfText.find("GMTAdjust=-0600\r\n"
                          "PublicURL=https://chat.example.org/chat/\r\n"
                          "TrustedProxy=127.0.0.1, ::1\r\n"
                          "Charset=utf-8\r\n"
                          "RequestGrace=5\r\n"
                          "MaxPerAddress=0\r\n"
                          "Conversation=1\r\n"
                          "Scrollback=40\r\n"
                          "MaxListeners=5000\r\n"
                          "[Forums]\r\n"
                          "Forum#001=Chess\r\n"
                          "[Banned]\r\n"
                          "Address=10.0.0.9\r\n"
                          "Address=2001:db8::1\r\n"),
            std::string::npos)
      << crlfText;

  for (const std::string& text : LineEndVariants(crlfText)) {
    SCOPED_TRACE(text);
    ServerSettings loaded = StartSettings();

    EXPECT_EQ(LoadText(loaded, text), Errors{});

    EXPECT_EQ(loaded.PublicURL, saved.PublicURL);
    EXPECT_EQ(loaded.TrustedProxy, saved.TrustedProxy);
    EXPECT_EQ(loaded.Charset, saved.Charset);
    EXPECT_EQ(loaded.RequestGrace, saved.RequestGrace);
    EXPECT_EQ(loaded.MaxPerAddress, saved.MaxPerAddress);
    EXPECT_EQ(loaded.Conversation, saved.Conversation);
    EXPECT_EQ(loaded.Scrollback, saved.Scrollback);
    EXPECT_EQ(loaded.MaxListeners, saved.MaxListeners);
    EXPECT_EQ(loaded.Banned, saved.Banned);
    EXPECT_EQ(loaded.ForumsList, saved.ForumsList);
    FakePanel panel;
    ASSERT_TRUE(SaveSettings(loaded, panel));
    EXPECT_EQ(ReadSettingsFile(), crlfText);
  }
}

TEST_F(SettingsFileTest, WithoutTheKeysBeyondTheWindowTheFileStaysAsBefore) {
  // A file as the window's own settings always gave it, keys in their order.
  const std::string before =
      "[Gabbleton]\r\n"
      "LogSettings=0\r\n"
      "PortNumber=8001\r\n"
      "MaxMessages=25\r\n"
      "HTMLPath=\\\r\n"
      "LocalServerName=gabhost\r\n"
      "ShowHostName= 1\r\n"
      "IdleLimit=120\r\n"
      "GMTAdjust=-0600\r\n"
      "[Forums]\r\n"
      "Forum#001=Chess\r\n";
  ServerSettings settings = StartSettings();
  ASSERT_EQ(LoadText(settings, before), Errors{});
  EXPECT_EQ(settings.PublicURL, "");
  EXPECT_EQ(settings.TrustedProxy, "");
  EXPECT_EQ(settings.Charset, "");
  EXPECT_EQ(settings.RequestGrace, "");
  EXPECT_EQ(settings.MaxPerAddress, "");
  EXPECT_EQ(settings.Conversation, "");
  EXPECT_EQ(settings.Scrollback, "");
  EXPECT_EQ(settings.MaxListeners, "");
  EXPECT_TRUE(settings.Banned.empty());
  // Blank values count as not set.
  settings.Charset = "  ";
  FakePanel panel;

  ASSERT_TRUE(SaveSettings(settings, panel));

  EXPECT_EQ(ReadSettingsFile(), before);
}

// Files whose names, values or misplaced lines the loader once read as keys:
// each now gives the settings its lines say, and a key under another section
// than its own is named on stderr.
TEST_F(SettingsFileTest, KeysCountOnlyAtALineStartInTheirOwnSection) {
  struct Case {
    const char* what;
    std::string file;
    Names forums;  // after the Main Forum
    std::string conversation;
    std::string historyLimit;
    std::string port = "8001";
    std::int16_t idleLimit = 120;
    Names banned = {};
    std::string warnings = "";
  };
  const std::string gabbleton = "[Gabbleton]\r\nPortNumber=8001\r\n";
  const Case cases[] = {
      {"a forum name holding a key",
       gabbleton + "[Forums]\r\nForum#001=Lobby Conversation=1\r\n",
       {"Lobby Conversation=1"}, "", ""},
      {"a forum name holding a key, no HistoryLimit line",
       gabbleton + "[Forums]\r\nForum#001=Tips HistoryLimit=81\r\n",
       {"Tips HistoryLimit=81"}, "", ""},
      {"a value holding a forum line's text",
       "[Gabbleton]\r\nHistoryLimit=#021=Forum 21\r\n[Forums]\r\nForum#001=Chess\r\n",
       {"Chess"}, "", "#021=Forum 21", "8001", 120, {},
       "gabbleton: Gabbleton.INI:2: HistoryLimit \"#021=Forum 21\" is not a whole number from 0 "
       "to 1000000000000000\n"},
      {"values holding keys",
       "[Gabbleton]\r\nLocalServerName=x PortNumber=1\r\nGMTAdjust=IdleLimit=5\r\n"
       "HTMLPath=Forum#001=X\r\nCharset=Conversation=1\r\n",
       {}, "", "", "8001", 120, {},
       "gabbleton: Gabbleton.INI:5: Charset \"Conversation=1\" is not a character set name such "
       "as utf-8 or iso-8859-1\n"},
      {"a section header inside a value",
       "[Gabbleton]\r\nGMTAdjust=[Banned]\r\nAddress=10.0.0.1\r\n",
       {}, "", "", "8001", 120, {},
       "gabbleton: Gabbleton.INI:3: line \"Address=10.0.0.1\" under [Gabbleton] is not read; it is "
       "read only under [Banned]\n"},
      {"forum names that look like a section and a ban",
       gabbleton + "[Forums]\r\nForum#001=[Banned]\r\nForum#002=Address=10.0.0.1\r\n",
       {"[Banned]", "Address=10.0.0.1"}, "", ""},
      {"keys in the wrong sections",
       "[Gabbleton]\r\nPortNumber=9000\r\nForum#009=Lost\r\n[Forums]\r\nForum#001=Chess\r\n"
       "Conversation=1\r\n[Banned]\r\nAddress=10.0.0.2\r\nIdleLimit=30\r\n[Extra]\r\n"
       "HistoryLimit=5\r\n",
       {"Chess"}, "", "", "9000", 120, {"10.0.0.2"},
       "gabbleton: Gabbleton.INI:3: line \"Forum#009=Lost\" under [Gabbleton] is not read; it is "
       "read only under [Forums]\n"
       "gabbleton: Gabbleton.INI:6: line \"Conversation=1\" under [Forums] is not read; it is read "
       "only under [Gabbleton]\n"
       "gabbleton: Gabbleton.INI:9: line \"IdleLimit=30\" under [Banned] is not read; it is read "
       "only under [Gabbleton]\n"
       "gabbleton: Gabbleton.INI:11: line \"HistoryLimit=5\" under [Extra] is not read; it is read "
       "only under [Gabbleton]\n"},
      {"an address before any section",
       "Address=10.0.0.1\r\n[Banned]\r\nAddress=10.0.0.2\r\n",
       {}, "", "", "8001", 120, {"10.0.0.2"},
       "gabbleton: Gabbleton.INI:1: line \"Address=10.0.0.1\" before any section is not read; it "
       "is read only under [Banned]\n"},
      {"lines before any section, and a section given twice",
       "PortNumber=9000\nForum#001=Chess\n[Forums]\nForum#002=Go\n[Gabbleton]\nConversation=1\n"
       "[ Forums ]\nForum#003=Art\n",
       {"Chess", "Go", "Art"}, "1", "", "9000"},
      {"the first of a key given twice counts",
       "[Gabbleton]\r\nConversation=0\r\n[Forums]\r\n[Gabbleton]\r\nConversation=1\r\n",
       {}, "0", "", "8001", 120, {},
       "gabbleton: Gabbleton.INI:5: Conversation is given again; only the one on line 2 is "
       "read\n"},
      {"a section's name must match exactly",
       "[gabbleton]\r\nConversation=1\r\n[Gabbleton]\r\n",
       {}, "", "", "8001", 120, {},
       "gabbleton: Gabbleton.INI:1: section [gabbleton] is not read (did you mean [Gabbleton]?); "
       "nothing under it is read\n"
       "gabbleton: Gabbleton.INI:2: line \"Conversation=1\" under [gabbleton] is not read; it is "
       "read only under [Gabbleton]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerSettings settings = StartSettings();
    Names forums = {"Main Forum"};
    forums.insert(forums.end(), c.forums.begin(), c.forums.end());
    std::string warnings;

    EXPECT_EQ(LoadText(settings, c.file, &warnings), Errors{});

    EXPECT_EQ(settings.ForumsList, forums);
    EXPECT_EQ(settings.Conversation, c.conversation);
    EXPECT_EQ(settings.HistoryLimit, c.historyLimit);
    EXPECT_EQ(settings.PortNumber, c.port);
    EXPECT_EQ(settings.IdleLimit, c.idleLimit);
    EXPECT_EQ(settings.Banned, c.banned);
    EXPECT_EQ(warnings, c.warnings);
    // Saved and loaded again, the file gives the same settings: every line
    // is read where it stands, and only a value already named is named again.
    FakePanel panel;
    ASSERT_TRUE(SaveSettings(settings, panel));
    ServerSettings again = StartSettings();
    std::string warnedAgain;
    EXPECT_EQ(LoadText(again, ReadSettingsFile(), &warnedAgain), Errors{});
    for (const std::string& words : ProblemWords(warnedAgain)) {
      const std::vector<std::string> before = ProblemWords(warnings);
      EXPECT_NE(std::find(before.begin(), before.end(), words), before.end()) << words;
      EXPECT_EQ(words.find("is not read"), std::string::npos) << words;
    }
    EXPECT_EQ(again.ForumsList, forums);
    EXPECT_EQ(again.Conversation, c.conversation);
    EXPECT_EQ(again.HistoryLimit, c.historyLimit);
    EXPECT_EQ(again.PortNumber, c.port);
    EXPECT_EQ(again.IdleLimit, c.idleLimit);
    EXPECT_EQ(again.Banned, c.banned);
  }
}

TEST_F(SettingsFileTest, SaveNeverSplitsAValueIntoLines) {
  const struct {
    std::string value;
    std::string written;
  } cases[] = {
      {" Chess ", "Chess"},
      {"Chess\r\nClub", "Chess Club"},
      {"Chess\nClub\n", "Chess Club"},
      {"\n[Banned]\r\nAddress=10.0.0.1", "[Banned] Address=10.0.0.1"},
      {"90\r00", "90\r00"},  // a lone CR ends no line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(SettingsValueText(c.value), c.written);
  }

  ServerSettings settings = StartSettings();
  settings.ForumsList = {"Main Forum", "Chess\r\n[Banned]\r\nAddress=127.0.0.1", "Go\nConversation=1"};
  settings.PublicURL = "https://chat.example/\r\nHistoryLimit=1";
  FakePanel panel;
  ASSERT_TRUE(SaveSettings(settings, panel));
  const std::string saved = ReadSettingsFile();
  EXPECT_NE(saved.find("\r\nPublicURL=https://chat.example/ HistoryLimit=1\r\n[Forums]\r\n"
                       "Forum#001=Chess [Banned] Address=127.0.0.1\r\n"
                       "Forum#002=Go Conversation=1\r\n"),
            std::string::npos)
      << saved;

  ServerSettings loaded = StartSettings();
  EXPECT_EQ(LoadText(loaded, saved), Errors{});
  EXPECT_EQ(loaded.ForumsList,
            (Names{"Main Forum", "Chess [Banned] Address=127.0.0.1", "Go Conversation=1"}));
  EXPECT_EQ(loaded.PublicURL, "https://chat.example/ HistoryLimit=1");
  EXPECT_EQ(loaded.HistoryLimit, "");
  EXPECT_EQ(loaded.Conversation, "");
  EXPECT_TRUE(loaded.Banned.empty());
}

TEST_F(SettingsFileTest, ListenAddressIsKeptAsTypedAndSavedOnlyWhenSet) {
  ServerSettings settings = StartSettings();
  EXPECT_EQ(LoadText(settings, "PortNumber=8001\r\nListenAddress= 127.0.0.1, ::1\r\n"), Errors{});
  EXPECT_EQ(settings.ListenAddress, " 127.0.0.1, ::1");
  FakePanel panel;
  ASSERT_TRUE(SaveSettings(settings, panel));
  const std::string saved = ReadSettingsFile();
  EXPECT_NE(saved.find("GMTAdjust=-0600\r\nListenAddress=127.0.0.1, ::1\r\n[Forums]\r\n"),
            std::string::npos)
      << saved;

  settings.ListenAddress = " ";
  ASSERT_TRUE(SaveSettings(settings, panel));
  EXPECT_EQ(ReadSettingsFile().find("ListenAddress"), std::string::npos);
}

TEST_F(SettingsFileTest, MetricsAddressIsKeptAsTypedAndSavedOnlyWhenSet) {
  ServerSettings settings = StartSettings();
  EXPECT_EQ(LoadText(settings, "PortNumber=8001\r\nMetricsAddress= [::1]:9101\r\nListenAddress=::1\r\n"),
            Errors{});
  EXPECT_EQ(settings.MetricsAddress, " [::1]:9101");
  EXPECT_EQ(settings.ListenAddress, "::1");
  FakePanel panel;
  ASSERT_TRUE(SaveSettings(settings, panel));
  const std::string saved = ReadSettingsFile();
  EXPECT_NE(saved.find("\r\nListenAddress=::1\r\nMetricsAddress=[::1]:9101\r\n[Forums]\r\n"),
            std::string::npos)
      << saved;
  // Read back as saved.
  ServerSettings again = StartSettings();
  EXPECT_EQ(LoadText(again, saved), Errors{});
  EXPECT_EQ(again.MetricsAddress, "[::1]:9101");

  settings.MetricsAddress.clear();
  ASSERT_TRUE(SaveSettings(settings, panel));
  EXPECT_EQ(ReadSettingsFile().find("Metrics"), std::string::npos);
}

// Banned addresses are kept in the form visitors' addresses are compared in;
// a line that names no address is left out and named on stderr. Only a
// line's start names the key, so ListenAddress bans nothing (and, standing
// under [Banned], sets nothing either).
TEST_F(SettingsFileTest, BannedAddressesAreReadAsAddresses) {
  ServerSettings settings = StartSettings();
  std::string warnings;
  const std::string file =
      "PortNumber=8001\r\n[Forums]\r\n[Banned]\r\n"
      "Address=::ffff:127.0.0.12\r\n"
      "Address= 2001:DB8:0::7 \r\n"
      "Address=127.0.0.011\r\n"
      "Address=127.0.0.12\r\n"
      "Address=\r\n"
      "ListenAddress=::1\r\n"
      "Address=::0:1";
  EXPECT_EQ(LoadText(settings, file, &warnings), Errors{});
  EXPECT_EQ(settings.Banned, (std::vector<std::string>{"127.0.0.12", "2001:db8::7", "::1"}));
  EXPECT_EQ(settings.ListenAddress, "");
  EXPECT_EQ(warnings,
            "gabbleton: Gabbleton.INI:6: banned address \"127.0.0.011\" is not an IPv4 or IPv6 "
            "address; it is left out\n"
            "gabbleton: Gabbleton.INI:9: line \"ListenAddress=::1\" under [Banned] is not read; it "
            "is read only under [Gabbleton]\n");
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

  std::ostringstream warnings;
  EXPECT_NO_THROW(LoadSettings(settings, panel, warnings));

  // "Forum#" in the HTMLPath value is no forum line; the last line is one.
  EXPECT_EQ(ErrorNumbers(panel), (Errors{5, 13, 5, 6, 5}));
  // Each value the server cannot take as meant, and the forum line too short
  // for a name, is also named on stderr with its line, once.
  const std::string warned = warnings.str();
  std::vector<std::string> lines;
  std::istringstream told(warned);
  for (std::string line; std::getline(told, line);) {
    lines.push_back(line.substr(0, line.find(": ", sizeof "gabbleton:")));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "gabbleton: Gabbleton.INI:1", "gabbleton: Gabbleton.INI:2",
                       "gabbleton: Gabbleton.INI:3", "gabbleton: Gabbleton.INI:6",
                       "gabbleton: Gabbleton.INI:7", "gabbleton: Gabbleton.INI:9"}))
      << warned;
  ASSERT_FALSE(panel.messages.empty());
  EXPECT_EQ(panel.messages[0].text,
            "Error - Caught in 'LoadSettings' # 5 - Invalid procedure call or argument");
  EXPECT_EQ(settings.LogSetting, 2);
  EXPECT_EQ(settings.PortNumber, "\x01\xff");
  EXPECT_EQ(settings.MaxMessages, 25);
  EXPECT_EQ(settings.HTMLPath, "Forum#");
  EXPECT_EQ(settings.LocalServerName, "");
  EXPECT_EQ(settings.ShowHostName, 1);
  EXPECT_EQ(settings.IdleLimit, 120);
  EXPECT_EQ(settings.IdleLimitText, "120");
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

TEST_F(SettingsFileTest, SaveKeepsThePermissionBits) {
  for (const fs::perms mode : {fs::perms(0600), fs::perms(0640), fs::perms(0604)}) {
    SCOPED_TRACE(static_cast<int>(mode));
    WriteSettingsFile("PortNumber=9000\r\n");
    fs::permissions(SettingsFileName, mode);
    ServerSettings settings = StartSettings();
    FakePanel panel;

    ASSERT_TRUE(SaveSettings(settings, panel));

    EXPECT_EQ(fs::status(SettingsFileName).permissions(), mode);
    EXPECT_NE(ReadSettingsFile().find("PortNumber=8001\r\n"), std::string::npos);
  }
  // A new file gets the usual mode of new files.
  fs::remove(SettingsFileName);
  const mode_t mask = ::umask(022);
  ::umask(mask);
  ServerSettings settings = StartSettings();
  FakePanel panel;
  ASSERT_TRUE(SaveSettings(settings, panel));
  EXPECT_EQ(static_cast<mode_t>(fs::status(SettingsFileName).permissions()), 0666 & ~mask);
}

TEST_F(SettingsFileTest, SaveWritesThroughASymbolicLink) {
  fs::create_directories("etc/gabbleton");
  std::ofstream("etc/gabbleton/chat.ini", std::ios::binary) << "PortNumber=9000\r\n";
  fs::permissions("etc/gabbleton/chat.ini", fs::perms(0640));
  fs::create_symlink("etc/gabbleton/chat.ini", SettingsFileName);
  ServerSettings settings = StartSettings();
  settings.PortNumber = "8123";
  FakePanel panel;

  ASSERT_TRUE(SaveSettings(settings, panel));

  EXPECT_TRUE(panel.messages.empty());
  EXPECT_TRUE(fs::is_symlink(SettingsFileName));
  EXPECT_EQ(fs::read_symlink(SettingsFileName), "etc/gabbleton/chat.ini");
  EXPECT_NE(ReadSettingsFile().find("PortNumber=8123\r\n"), std::string::npos);
  EXPECT_EQ(fs::status("etc/gabbleton/chat.ini").permissions(), fs::perms(0640));
  // No temporary file is left beside either.
  EXPECT_EQ(DirectoryEntries(), (Names{SettingsFileName, "etc"}));
  EXPECT_EQ(std::distance(fs::directory_iterator("etc/gabbleton"), fs::directory_iterator()), 1);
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

TEST(ListeningPort, OnlyAWholeNumberFrom0To65535IsAPort) {
  struct Case {
    std::string text;
    int port;  // -1: start-up fails
  };
  const Case cases[] = {
      {"8001", 8001}, {" 8080 ", 8080}, {"0", 0},       {"65535", 65535}, {"00080", 80},
      {"65536", -1},  {"70000", -1},    {"-1", -1},     {"abc", -1},      {"", -1},
      {"  ", -1},     {"80x", -1},      {"8.5", -1},    {"+80", -1},      {"1e3", -1},
      {"8 0", -1},    {"0x50", -1},     {"999999", -1},
      // Leading zeros, however many, leave the number as it is.
      {"052139", 52139}, {"0008001", 8001}, {"0000000000065535", 65535}, {"000", 0},
      {" 000080 ", 80},  {"0065536", -1},   {"00999999", -1},            {"0-1", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    if (c.port >= 0) {
      EXPECT_EQ(ListeningPort(c.text), c.port);
    } else {
      try {
        ListeningPort(c.text);
        ADD_FAILURE() << "taken as a port";
      } catch (const Failure& failure) {
        EXPECT_EQ(std::string(failure.what()),
                  "PortNumber \"" + c.text +
                      "\" in Gabbleton.INI is not a port number: it must be a whole number from 0 "
                      "to 65535.");
      }
    }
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

namespace gabbleton::testing {
namespace {

// A forum listed twice would share one history: loaded as written, with one
// line on stderr for each name listed again.
TEST(RepeatedForumsTest, AForumListedTwiceLoadsWithOneLineOnStderr) {
  ScopedWorkingDirectory directory;
  {
    std::ofstream file(SettingsFileName, std::ios::binary);
    file << "[Gabbleton]\r\n[Forums]\r\nForum#001=Chess\r\nForum#002=Go\r\nForum#003= chess \r\n"
            "Forum#004=Tennis\r\n";
  }
  ServerSettings settings;
  FakePanel panel;
  std::ostringstream warnings;
  LoadSettings(settings, panel, warnings);

  EXPECT_EQ(settings.ForumsList, (std::vector<std::string>{"Chess", "Go", " chess ", "Tennis"}));
  const std::string warned = warnings.str();
  EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), 1) << warned;
  // Numbered as the running server numbers them, after the Main Forum.
  EXPECT_NE(warned.find("Gabbleton.INI:5: forum \" chess \" is listed again (as forum 3, after "
                        "forum 1)"),
            std::string::npos)
      << warned;
}

}  // namespace
}  // namespace gabbleton::testing
