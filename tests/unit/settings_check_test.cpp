// The settings check: every line the loading passes over or reads otherwise
// than its writer meant is named with its line number, once; a sound file
// gives nothing; and the start-up warnings are the same list.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/settings_check.h"
#include "config/settings_file.h"
#include "fakes.h"
#include "scoped_directory.h"

namespace gabbleton::testing {
namespace {

// "LINE: words" for each problem, in order.
std::vector<std::string> Problems(const std::string& text) {
  std::vector<std::string> lines;
  for (const SettingsProblem& problem : CheckSettingsText(text)) {
    lines.push_back(std::to_string(problem.line) + ": " + problem.words);
  }
  return lines;
}

using Lines = std::vector<std::string>;

TEST(CheckSettingsText, SoundFilesGiveNothing) {
  const std::string cases[] = {
      "",
      "[Gabbleton]\r\nLogSettings=2\r\nPortNumber=8001\r\nMaxMessages=25\r\nHTMLPath=\\\r\n"
      "LocalServerName=chat\r\nShowHostName= 1\r\nIdleLimit=120\r\nGMTAdjust=-0600\r\n"
      "PublicURL=https://chat.example.org/rooms\r\nTrustedProxy=127.0.0.1, ::1\r\n"
      "Charset=utf-8\r\nRequestGrace=anything\r\nMaxPerAddress=0\r\nConversation=1\r\n"
      "Scrollback=1000\r\nMaxListeners=0\r\nFloodLimit=5/10\r\nParticipantsPerAddress=10\r\n"
      "HistoryFile=history.db\r\nHistoryLimit=0\r\nListenAddress=127.0.0.1,::1\r\n"
      "MetricsAddress=[::1]:9101\r\nListenersPerAddress=4\r\nMaxParticipants=10000\r\n"
      "[Forums]\r\nForum#001=Chess\r\nForum#002=Go\r\n[Banned]\r\nAddress=203.0.113.0/24\r\n"
      "Address=\r\n",
      // Keys whose empty value is their default, comments, blank lines, an
      // operator's own section, and the empty LogSettings Save writes.
      "; written by hand\n[Gabbleton]\nLogSettings=\n\nPublicURL=\nFloodLimit=0\n"
      "ListenAddress=\nMetricsAddress=\n# a note\n[Notes]\nanything at all\n",
      // Lines before any header are [Gabbleton] and [Forums] lines.
      "PortNumber=9000\nForum#001=Chess\n",
  };
  for (const std::string& text : cases) EXPECT_EQ(Problems(text), Lines{}) << text;
}

TEST(CheckSettingsText, UnknownKeysAreNamedWithTheNearestKnownOne) {
  struct Case {
    std::string file;
    Lines problems;
  };
  const Case cases[] = {
      {"[Gabbleton]\nListenAddres=127.0.0.1\n",
       {"2: unknown key \"ListenAddres\" is not read (did you mean ListenAddress?)"}},
      {"[Gabbleton]\r\nPortNumbr=9000\r\n",
       {"2: unknown key \"PortNumbr\" is not read (did you mean PortNumber?)"}},
      {"portnumber=9000\n", {"1: unknown key \"portnumber\" is not read (did you mean PortNumber?)"}},
      {"[Gabbleton]\nColour=blue\n", {"2: unknown key \"Colour\" is not read"}},
      {"[Gabbleton]\nPortNumber =9000\n",
       {"2: key \"PortNumber \" is not read: nothing may stand between PortNumber and its \"=\""}},
      {"[Gabbleton]\nFloodLimit 5/10\n",
       {"2: line \"FloodLimit 5/10\" is not a KEY=VALUE setting; it is not read (did you mean "
        "FloodLimit=?)"}},
      {"[Forums]\nFoum#001=Chess\n",
       {"2: line \"Foum#001=Chess\" is not read: [Forums] holds only Forum#NNN=NAME lines"}},
      {"[Banned]\nAdress=10.0.0.1\n",
       {"2: line \"Adress=10.0.0.1\" is not read: [Banned] holds only Address= lines (did you "
        "mean Address?)"}},
      {"[Gabbelton]\nPortNumber=9000\n",
       {"1: section [Gabbelton] is not read (did you mean [Gabbleton]?); nothing under it is read",
        "2: line \"PortNumber=9000\" under [Gabbelton] is not read; it is read only under "
        "[Gabbleton]"}},
      {"[Gabbleton]\nConversation=0\n[Forums]\n[Gabbleton]\nConversation=1\n",
       {"5: Conversation is given again; only the one on line 2 is read"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Problems(c.file), c.problems) << c.file;
}

// Each kind of value the server would not take as meant.
TEST(CheckSettingsText, InvalidValuesAreNamed) {
  struct Case {
    std::string line;
    std::string words;  // after "KEY \"value\" "
  };
  const std::string number = "is not a whole number from ";
  const Case cases[] = {
      {"PortNumber=80a", "is not a port number: it must be a whole number from 0 to 65535"},
      {"PortNumber=65536", "is not a port number: it must be a whole number from 0 to 65535"},
      {"PortNumber=", "is not a port number: it must be a whole number from 0 to 65535"},
      {"ListenAddress=127.0.0.1, localhost", "\"localhost\" is not an IPv4 or IPv6 address"},
      {"ListenAddress=127.0.0.1,", "\"\" is not an IPv4 or IPv6 address"},
      {"MetricsAddress=127.0.0.1", "is not an address and port (for example 127.0.0.1:9101 or "
                                   "[::1]:9101)"},
      {"TrustedProxy=10.0.0.1, 10.0.0.0/8",
       "\"10.0.0.0/8\" is not an IPv4 or IPv6 address (networks are not read here)"},
      {"PublicURL=chat.example.org", "is not an http:// or https:// address with a host (for "
                                     "example https://chat.example.org)"},
      {"PublicURL=https://", "is not an http:// or https:// address with a host (for example "
                             "https://chat.example.org)"},
      {"PublicURL=http://chat:99999/", "is not an http:// or https:// address with a host (for "
                                       "example https://chat.example.org)"},
      {"MaxMessages=0", number + "1 to 32767"},
      {"MaxMessages=abc", number + "1 to 32767"},
      {"IdleLimit=-5", number + "0 to 32767"},
      {"IdleLimit=40000", number + "0 to 32767"},
      {"Scrollback=0", number + "1 to 1000"},
      {"MaxParticipants=20000", number + "1 to 10000"},
      {"MaxPerAddress=2.5", number + "0 to 1000000000"},
      {"HistoryLimit=10k", number + "0 to 1000000000000000"},
      {"ParticipantsPerAddress=ten", number + "0 to 1000000"},
      {"MaxListeners=-1", number + "0 to 1000000000"},
      {"ListenersPerAddress=x", number + "0 to 1000000000"},
      {"FloodLimit=five", "is not P/S (at most P messages in any S seconds, as 5/10) or 0 (no limit)"},
      {"FloodLimit=5/0", "is not P/S (at most P messages in any S seconds, as 5/10) or 0 (no limit)"},
      {"FloodLimit=5", "is not P/S (at most P messages in any S seconds, as 5/10) or 0 (no limit)"},
      {"Conversation=yes", "is not 0 (the forum page) or 1 (the conversation page)"},
      {"Conversation=2", "is not 0 (the forum page) or 1 (the conversation page)"},
      {"LogSettings=3", "is not 0 (every log), 1 (user counts only) or 2 (no logs)"},
      {"ShowHostName=5", "is not 0 (clear), 1 (ticked) or 2 (greyed)"},
      {"ShowHostName=", "is not 0 (clear), 1 (ticked) or 2 (greyed)"},
      {"Charset=utf-8; x=1", "is not a character set name such as utf-8 or iso-8859-1"},
      {"GMTAdjust=-0600\r\x01",
       "holds a control character, which would break every answer's Date header"},
  };
  for (const Case& c : cases) {
    const std::size_t equals = c.line.find('=');
    const std::string expected = "2: " + c.line.substr(0, equals) + " \"" +
                                 c.line.substr(equals + 1) + "\" " + c.words;
    EXPECT_EQ(Problems("[Gabbleton]\n" + c.line + "\n"), Lines{expected}) << c.line;
  }
}

TEST(CheckSettingsText, ForumsBansAndMisplacedKeysAreNamedOnce) {
  struct Case {
    std::string file;
    Lines problems;
  };
  const Case cases[] = {
      {"[Forums]\r\nForum#001=Chess\r\nForum#002=Go\r\nForum#003= chess \r\n",
       {"4: forum \" chess \" is listed again (as forum 3, after forum 1); both show the same "
        "history, so give each forum a name of its own"}},
      {"[Forums]\nForum#001=main forum\n",
       {"2: forum \"main forum\" is listed again (as forum 1, after forum 0); both show the same "
        "history, so give each forum a name of its own"}},
      {"[Forums]\nForum#7=Chess\nForum#7=\n",
       {"2: forum line \"Forum#7=Chess\" has no three-digit number; its name is read from the "
        "eleventh character: \"ess\"",
        "3: forum line \"Forum#7=\" has no three-digit number; it is too short to hold a name"}},
      {"[Banned]\nAddress=127.0.0.011\nAddress=203.0.113.7/24\n",
       {"2: banned address \"127.0.0.011\" is not an IPv4 or IPv6 address; it is left out",
        "3: banned address \"203.0.113.7/24\": host bits set (the network is 203.0.113.0/24); it "
        "is left out"}},
      {"[Gabbleton]\nForum#009=Lost\n[Forums]\nConversation=1\n[Banned]\nIdleLimit=30\n",
       {"2: line \"Forum#009=Lost\" under [Gabbleton] is not read; it is read only under [Forums]",
        "4: line \"Conversation=1\" under [Forums] is not read; it is read only under [Gabbleton]",
        "6: line \"IdleLimit=30\" under [Banned] is not read; it is read only under [Gabbleton]"}},
      {"Address=10.0.0.1\n",
       {"1: line \"Address=10.0.0.1\" before any section is not read; it is read only under "
        "[Banned]"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Problems(c.file), c.problems) << c.file;
}

// The list holds 100 forums beside the Main Forum: the first line past them
// is named, and nothing after it.
TEST(CheckSettingsText, ForumLinesPastTheListsRoomAreNamedOnce) {
  std::string file = "[Forums]\n";
  for (int i = 1; i <= 102; ++i) file += "Forum#" + std::to_string(100 + i).substr(0, 3) + "=F" + std::to_string(i) + "\n";
  EXPECT_EQ(Problems(file),
            Lines{"102: forum line \"Forum#201=F101\" is past the 100 forums the list holds; it "
                  "and every forum line after it are not read"});
}

// Line numbers count LF and CR LF line ends alike; a lone CR stays inside
// its line.
TEST(CheckSettingsText, LineNumbersCountEitherLineEnd) {
  const std::string body = "[Gabbleton]@PortNumber=8001@@FloodLimit=five@Colour=red";
  for (const std::string end : {"\n", "\r\n"}) {
    std::string file;
    for (const char c : body) file += c == '@' ? end : std::string(1, c);
    EXPECT_EQ(Problems(file),
              (Lines{"4: FloodLimit \"five\" is not P/S (at most P messages in any S seconds, as "
                     "5/10) or 0 (no limit)",
                     "5: unknown key \"Colour\" is not read"}))
        << end.size();
  }
  EXPECT_EQ(Problems("[Gabbleton]\nGMTAdjust=a\rb\nColur=blue\n"),
            (Lines{"2: GMTAdjust \"a\rb\" holds a control character, which would break every "
                   "answer's Date header",
                   "3: unknown key \"Colur\" is not read"}));
}

TEST(ProblemLine, NamesTheFileAndTheLineUnlessItIsTheWholeFile) {
  EXPECT_EQ(ProblemLine("Gabbleton.INI", {3, "unknown key"}), "gabbleton: Gabbleton.INI:3: unknown key");
  EXPECT_EQ(ProblemLine("/etc/x.ini", {0, "cannot be read"}), "gabbleton: /etc/x.ini: cannot be read");
}

// At start the same list goes to stderr, each problem once, and the settings
// load as they always did.
TEST(LoadSettingsText, WarnsOfEachProblemOnceAndLoadsAsBefore) {
  ScopedWorkingDirectory directory;
  const std::string text =
      "[Gabbleton]\r\nPortNumber=9000\r\nFloodLimit=five\r\nListenAddres=127.0.0.1\r\n"
      "[Forums]\r\nForum#001=Chess\r\nForum#002=chess\r\nConversation=1\r\n";
  ServerSettings settings;
  settings.ForumsList.assign(1, "Main Forum");
  FakePanel panel;
  std::ostringstream warnings;
  LoadSettingsText(settings, panel, text, warnings);

  EXPECT_EQ(settings.PortNumber, "9000");
  EXPECT_EQ(settings.FloodLimit, "five");
  EXPECT_EQ(settings.ListenAddress, "");
  EXPECT_EQ(settings.Conversation, "");
  EXPECT_EQ(settings.ForumsList, (std::vector<std::string>{"Main Forum", "Chess", "chess"}));
  std::string expected;
  for (const SettingsProblem& problem : CheckSettingsText(text)) {
    expected += ProblemLine(SettingsFileName, problem) + "\n";
  }
  EXPECT_EQ(CheckSettingsText(text).size(), 4u);
  EXPECT_EQ(warnings.str(), expected);
  // The text given is loaded; no file is read or made.
  EXPECT_FALSE(std::ifstream(SettingsFileName).good());
}

// --check reads the file it is given and changes nothing.
TEST(RunSettingsCheck, ExitStatusAndVerdict) {
  ScopedWorkingDirectory directory;
  {
    std::ofstream("sound.ini", std::ios::binary) << "[Gabbleton]\r\nPortNumber=8001\r\n";
    std::ofstream("slip.ini", std::ios::binary) << "[Gabbleton]\r\nPortNumbr=8001\r\nFloodLimit=x\r\n";
  }
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(RunSettingsCheck("sound.ini", out, err), 0);
  EXPECT_EQ(out.str(), "gabbleton: sound.ini: the settings are sound\n");
  EXPECT_EQ(err.str(), "");

  out.str("");
  EXPECT_EQ(RunSettingsCheck("slip.ini", out, err), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(),
            "gabbleton: slip.ini:2: unknown key \"PortNumbr\" is not read (did you mean "
            "PortNumber?)\n"
            "gabbleton: slip.ini:3: FloodLimit \"x\" is not P/S (at most P messages in any S "
            "seconds, as 5/10) or 0 (no limit)\n"
            "gabbleton: slip.ini: 2 problems\n");

  err.str("");
  EXPECT_EQ(RunSettingsCheck("missing.ini", out, err), 1);
  EXPECT_NE(err.str().find("gabbleton: missing.ini: no such file"), std::string::npos) << err.str();
  EXPECT_FALSE(std::ifstream("missing.ini").good());

  err.str("");
  EXPECT_EQ(RunSettingsCheck(".", out, err), 2);
  EXPECT_EQ(err.str(), "gabbleton: .: cannot be read: it is a directory\n");
}

}  // namespace
}  // namespace gabbleton::testing
