// Reload: the settings file read again into a running server, which keeps
// its stores and applies what can change while running.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/reload.h"
#include "config/settings_file.h"
#include "scoped_directory.h"
#include "server_fixture.h"

namespace gabbleton::testing {
namespace {

void WriteSettings(const std::string& text) {
  std::ofstream(SettingsFileName, std::ios::binary) << text;
}

std::string Ini(const std::string& gabbleton, const std::string& rest = "") {
  return "[Gabbleton]\r\nLogSettings=2\r\nPortNumber=8001\r\nLocalServerName=chat.example\r\n" +
         gabbleton +
         "[Forums]\r\n" + rest;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& each : lines) {
    if (each == line) return true;
  }
  return false;
}

class Reload : public ServerFixture {
 protected:
  Reload() {
    WriteSettings(Ini(""));
    RememberSettingsOnFile(server, onFile);
  }

  ScopedWorkingDirectory directory;
  SettingsOnFile onFile;
};

TEST_F(Reload, RunningSettingsApplyAndTheStoresStay) {
  server.state.ForumMessages[0].push_back(StoredMessage{2, "Ann", "kept", "", ""});
  server.state.TotalConnections = 17;
  const std::string stores = Snapshot();
  const DateTime initialized = server.state.ServerStart;
  clock.now += 3600;
  WriteSettings(Ini("FloodLimit=3/60\r\nCharset=utf-8\r\nGMTAdjust=+0100\r\nIdleLimit=300\r\n"
                    "MaxPerAddress=4\r\nPublicURL=https://chat.example\r\n"));

  const ReloadResult result = ReloadSettings(server, onFile);

  ASSERT_TRUE(result.applied) << result.refusal;
  EXPECT_EQ(server.settings.FloodLimit, "3/60");
  EXPECT_EQ(server.settings.IdleLimit, 300);
  EXPECT_EQ(server.settings.MaxPerAddress, "4");
  EXPECT_EQ(server.settings.PublicURL, "https://chat.example");
  // The header lines carry the new charset and offset, and still the moment
  // of the last initialization.
  EXPECT_EQ(server.state.HttpHeaderPrefix,
            BuildHttpHeaderPrefix(initialized, "+0100", "utf-8", false));
  EXPECT_EQ(Snapshot(), stores);
  EXPECT_EQ(server.state.TotalConnections, 17);
  EXPECT_EQ(server.state.ServerStart, initialized);
  EXPECT_TRUE(Has(result.lines, "changed: IdleLimit=300, GMTAdjust=+0100, PublicURL=https://chat.example, "
                                "Charset=utf-8, MaxPerAddress=4, FloodLimit=3/60"))
      << ::testing::PrintToString(result.lines);
}

TEST_F(Reload, AFileWithAProblemChangesNothing) {
  server.settings.FloodLimit = "5/10";
  const std::string stores = Snapshot();
  WriteSettings(Ini("FloodLimit=1/60\r\nFlodLimit=2/60\r\nIdleLimit=30\r\n"));

  const ReloadResult result = ReloadSettings(server, onFile);

  EXPECT_FALSE(result.applied);
  EXPECT_TRUE(result.refusal.starts_with("reload refused: 1 problem in Gabbleton.INI")) << result.refusal;
  ASSERT_EQ(result.lines.size(), 1u);
  EXPECT_TRUE(result.lines[0].starts_with("Gabbleton.INI:6: ")) << result.lines[0];
  EXPECT_EQ(server.settings.FloodLimit, "5/10");
  EXPECT_EQ(server.settings.IdleLimit, 120);
  EXPECT_TRUE(onFile.pending.empty());
  EXPECT_EQ(Snapshot(), stores);
}

TEST_F(Reload, AMissingFileIsRefusedAndNotMade) {
  std::filesystem::remove(SettingsFileName);
  const ReloadResult result = ReloadSettings(server, onFile);
  EXPECT_FALSE(result.applied);
  EXPECT_TRUE(result.refusal.starts_with("reload refused: Gabbleton.INI cannot be read")) << result.refusal;
  EXPECT_FALSE(std::filesystem::exists(SettingsFileName));
}

// Settings read only at start keep their running values, are named in one
// line, and a later save writes the file's values for them, unless the
// running value was edited since.
TEST_F(Reload, StartOnlySettingsWaitForTheNextStartAndSaveKeepsThem) {
  server.settings.PortNumber = "8001";
  WriteSettings("[Gabbleton]\r\nLogSettings=2\r\nPortNumber=8002\r\nLocalServerName=chat.example\r\n"
                "HistoryFile=chat.db\r\nConversation=1\r\nMaxMessages=40\r\n[Forums]\r\n");

  const ReloadResult result = ReloadSettings(server, onFile);

  ASSERT_TRUE(result.applied) << result.refusal;
  EXPECT_TRUE(Has(result.lines,
                  "PortNumber=8002, HistoryFile=chat.db, Conversation=1 take effect at the next start"))
      << ::testing::PrintToString(result.lines);
  EXPECT_EQ(server.settings.PortNumber, "8001");
  EXPECT_EQ(server.settings.HistoryFile, "");
  EXPECT_EQ(server.settings.Conversation, "");
  EXPECT_EQ(server.settings.MaxMessages, 40);  // a running setting beside them applies

  ServerSettings saved = SettingsToSave(server, onFile);
  EXPECT_EQ(saved.PortNumber, "8002");
  EXPECT_EQ(saved.HistoryFile, "chat.db");
  EXPECT_EQ(saved.Conversation, "1");
  server.settings.PortNumber = "8003";  // typed in the window since
  saved = SettingsToSave(server, onFile);
  EXPECT_EQ(saved.PortNumber, "8003");
  EXPECT_EQ(saved.HistoryFile, "chat.db");
}

// The file's list, the bans made since the last save kept over it (and
// told), and those the operator took out of the file lifted.
TEST_F(Reload, BansMadeSinceTheLastSaveStayAndTheFilesListApplies) {
  WriteSettings(Ini("", "[Banned]\r\nAddress=10.1.0.1\r\nAddress=10.1.0.2\r\n"));
  ASSERT_TRUE(ReloadSettings(server, onFile).applied);
  ASSERT_EQ(server.settings.Banned, (std::vector<std::string>{"10.1.0.1", "10.1.0.2"}));
  server.settings.Banned.Add("192.0.2.7");  // ctl ban, not saved

  WriteSettings(Ini("", "[Banned]\r\nAddress=10.1.0.2\r\nAddress=203.0.113.0/24\r\n"));
  const ReloadResult result = ReloadSettings(server, onFile);

  ASSERT_TRUE(result.applied) << result.refusal;
  EXPECT_EQ(server.settings.Banned,
            (std::vector<std::string>{"10.1.0.2", "203.0.113.0/24", "192.0.2.7"}));
  EXPECT_TRUE(Has(result.lines, "1 ban made since the last save is not in Gabbleton.INI and stays in "
                                "force; 'gabbleton ctl save' writes it"))
      << ::testing::PrintToString(result.lines);
  EXPECT_TRUE(Has(result.lines, "changed: 1 ban added, 1 ban lifted"))
      << ::testing::PrintToString(result.lines);

  // Once saved, the ban is the file's: taken out of it by hand, it is lifted.
  ASSERT_TRUE(SaveRunningSettings(server, onFile, panel));
  WriteSettings(Ini("", "[Banned]\r\nAddress=10.1.0.2\r\n"));
  ASSERT_TRUE(ReloadSettings(server, onFile).applied);
  EXPECT_EQ(server.settings.Banned, (std::vector<std::string>{"10.1.0.2"}));
}

TEST_F(Reload, ForumsAddedAtTheEndApplyOtherChangesWait) {
  server.settings.ForumsList = {"Main Forum", "Chess"};
  InitializeServer(server);
  server.state.ForumMessages[1].push_back(StoredMessage{2, "Ann", "kept", "", ""});
  struct Case {
    std::string forums;
    std::vector<std::string> running;  // the list after the reload
    std::string told;
  };
  const std::vector<Case> cases = {
      {"Forum#001=Chess\r\n", {"Main Forum", "Chess"}, "no setting changed"},
      {"Forum#001=Chess\r\nForum#002=Go\r\n", {"Main Forum", "Chess", "Go"},
       "changed: forum 2 \"Go\" added"},
      {"Forum#001=Checkers\r\nForum#002=Go\r\n", {"Main Forum", "Chess", "Go"},
       "the forum list of Gabbleton.INI takes effect at the next start: forum 1 \"Chess\" is "
       "\"Checkers\" there"},
      {"Forum#001=Chess\r\n", {"Main Forum", "Chess", "Go"},
       "the forum list of Gabbleton.INI takes effect at the next start: forum 2 \"Go\" is not in it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forums);
    WriteSettings(Ini("", c.forums));
    const ReloadResult result = ReloadSettings(server, onFile);
    ASSERT_TRUE(result.applied) << result.refusal;
    EXPECT_EQ(server.settings.ForumsList, c.running);
    EXPECT_TRUE(Has(result.lines, c.told)) << ::testing::PrintToString(result.lines);
    EXPECT_EQ(server.state.ForumMessages[1].back().Text, "kept");
  }
  EXPECT_EQ(server.state.StoredForumNames[2], "Go");
}

TEST_F(Reload, ASmallerStoreLetsTheOldestMessagesGo) {
  for (std::int32_t number = 2; number <= 25; ++number) {
    server.state.ForumMessages[0].push_back(StoredMessage{number, "Ann", "m", "", ""});
  }
  WriteSettings(Ini("MaxMessages=10\r\n"));
  ASSERT_TRUE(ReloadSettings(server, onFile).applied);
  const ForumMessageList& messages = server.state.ForumMessages[0];
  ASSERT_EQ(messages.size(), 10u);
  EXPECT_EQ(messages.front().Number, 16);
  EXPECT_EQ(messages.back().Number, 25);
  EXPECT_EQ(server.state.MessageCapacity, 10);
}

}  // namespace
}  // namespace gabbleton::testing
