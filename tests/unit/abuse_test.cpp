// What keeps one visitor from spoiling a forum for the others: flood
// control, kicks that hold, a share of the participants per address, the
// operator's name, and logs that a visitor's text cannot forge.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "forum/admission.h"
#include "forum/chat_exchange.h"
#include "forum/flood_control.h"
#include "forum/moderation.h"
#include "scoped_directory.h"
#include "server_fixture.h"
#include "stats/activity_log.h"

namespace gabbleton::testing {
namespace {

std::string Encode(std::string_view text) {
  std::string encoded;
  for (const char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      encoded += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      encoded += hex;
    }
  }
  return encoded;
}

class Abuse : public ServerFixture {
 protected:
  // A chat exchange on a connection from `address`; gives its answer.
  std::string Exchange(const std::string& address, const std::string& userId,
                       const std::string& name, const std::string& message,
                       const std::string& time, const std::string& lastRead = "5") {
    sockets.requestAddress = address;
    const int slot = Connect();
    const std::string body = "Forum_ID=0&UserName=" + Encode(name) + "&LastRead=" + lastRead +
                             "&Message=" + Encode(message) + "&User_ID=" + userId +
                             "&IconURL=&Private=&Time=" + Encode(time) + "&SexAge=F%2F30";
    ChatExchange(server, static_cast<std::int16_t>(slot),
                 "POST /Forum.X HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body);
    const std::string answer = Sent(slot);
    CloseConnection(server, slot);
    return answer;
  }

  // Enters as a newcomer; gives the slot it got ("" when it got none) and
  // the answer.
  std::pair<std::string, std::string> Enter(const std::string& name,
                                            const std::string& address = "10.1.1.1") {
    const std::string answer = Exchange(address, "-1", name, "", "NEWUSER", "0");
    const std::string hidden = "NAME=\"User_ID\" VALUE=\"";
    const auto at = answer.find(hidden);
    if (at == std::string::npos) return {"", answer};
    const auto start = at + hidden.size();
    return {answer.substr(start, answer.find('"', start) - start), answer};
  }

  std::string Post(const std::string& userId, const std::string& message,
                   const std::string& address = "10.1.1.1") {
    return Exchange(address, userId, "Ann", message, NowText(clock.now));
  }

  std::size_t Stored(std::string_view text) {
    std::size_t count = 0;
    for (const StoredMessage& m : server.state.ForumMessages[0]) count += m.Text == text ? 1 : 0;
    return count;
  }
};

TEST_F(Abuse, FloodLimitTakesAtMostItsPostsInAnyWindow) {
  server.settings.FloodLimit = "3/10";
  const std::string ann = Enter("Ann").first;
  int stored = 0;
  for (int i = 0; i < 10; ++i) {
    const std::string answer = Post(ann, "burst");
    stored = static_cast<int>(Stored("burst"));
    if (i >= 3) {
      EXPECT_NE(answer.find("<TR><TD></TD><TD><I>Not stored: at most 3 messages in 10 seconds."),
                std::string::npos);
    }
  }
  EXPECT_EQ(stored, 3);
  clock.now += 10;
  Post(ann, "burst");
  EXPECT_EQ(Stored("burst"), 4u);
}

TEST_F(Abuse, APosterWithinTheLimitIsNeverRefused) {
  server.settings.FloodLimit = "5/10";
  const std::string ann = Enter("Ann").first;
  for (int i = 0; i < 20; ++i) {
    const std::string answer = Post(ann, "steady");
    EXPECT_EQ(answer.find("Not stored"), std::string::npos) << i;
    clock.now += 3;
  }
  EXPECT_EQ(Stored("steady"), 20u);
}

TEST_F(Abuse, TheLimitHoldsPerAddressAcrossParticipants) {
  // A share of one participant gives the address the budget of one.
  server.settings.FloodLimit = "2/60";
  server.settings.ParticipantsPerAddress = "1";
  const std::string ann = Enter("Ann", "10.2.2.2").first;
  const std::string cat = Enter("Cat", "10.3.3.3").first;
  Post(ann, "shared", "10.2.2.2");
  ASSERT_EQ(KickParticipant(server, 0, static_cast<std::int16_t>(std::stoi(ann))),
            ModerationResult::Done);
  const std::string bob = Enter("Bob", "10.2.2.2").first;  // Ann's place, not her budget
  Post(bob, "shared", "10.2.2.2");
  Post(bob, "shared", "10.2.2.2");  // the address's third
  Post(cat, "shared", "10.3.3.3");  // another address is not held back
  EXPECT_EQ(Stored("shared"), 3u);
  // Without the setting nothing is limited.
  server.settings.FloodLimit = "";
  for (int i = 0; i < 5; ++i) Post(bob, "free", "10.2.2.2");
  EXPECT_EQ(Stored("free"), 5u);
}

TEST_F(Abuse, FloodLimitReadsOnlyItsOwnForm) {
  struct Case {
    const char* text;
    bool limited;
  };
  for (const Case c : {Case{"5/10", true}, Case{" 5 / 10 ", true}, Case{"5", false},
                       Case{"0/10", false}, Case{"5/0", false}, Case{"a/b", false},
                       Case{"", false}}) {
    ServerSettings settings;
    settings.FloodLimit = c.text;
    EXPECT_EQ(ReadFloodLimit(settings).has_value(), c.limited) << c.text;
  }
}

TEST_F(Abuse, AKickHoldsForTheKickedPage) {
  const std::string ann = Enter("Ann").first;
  ASSERT_EQ(ann, "1");
  ASSERT_EQ(KickParticipant(server, 0, 1), ModerationResult::Done);
  const std::string answer = Post(ann, "back again");
  EXPECT_NE(answer.find("You have timed out"), std::string::npos);
  EXPECT_EQ(Stored("back again"), 0u);
  EXPECT_EQ(server.state.ForumParticipants[0].Count, 0);

}

TEST_F(Abuse, NoOneEntersUnderTheOperatorsName) {
  for (const char* name : {"Administrator", "administrator", " ADMINISTRATOR "}) {
    const auto [slot, answer] = Enter(name);
    EXPECT_EQ(slot, "") << name;
    EXPECT_NE(answer.find("is in use in this forum."), std::string::npos) << name;
  }
  EXPECT_EQ(server.state.ForumParticipants[0].Count, 0);
  EXPECT_EQ(Enter("Administrator Fan").first, "1");
}

TEST_F(Abuse, OneAddressHoldsOnlyItsShareOfAForum) {
  server.settings.ParticipantsPerAddress = "3";
  for (int i = 0; i < 3; ++i) EXPECT_NE(Enter("Bot" + std::to_string(i), "10.6.6.6").first, "");
  const auto [slot, answer] = Enter("Bot9", "10.6.6.6");
  EXPECT_EQ(slot, "");
  EXPECT_NE(answer.find("Too many participants of this forum come from your address."),
            std::string::npos);
  EXPECT_NE(answer.find("Content-Length:"), std::string::npos);  // framed, never empty
  EXPECT_NE(Enter("Visitor", "10.7.7.7").first, "");
  // 10 by default; 0 lifts the limit.
  EXPECT_EQ(ParticipantsPerAddressCount(ServerSettings{}), 10);
  server.settings.ParticipantsPerAddress = "0";
  EXPECT_NE(Enter("Bot10", "10.6.6.6").first, "");
}

TEST_F(Abuse, ALostLogLineIsCountedAndToldOnceAMinute) {
  ScopedWorkingDirectory directory;
  std::filesystem::create_directory("GabbletonFull.LOG");  // cannot be opened for writing
  server.settings.LogSetting = 0;
  const std::size_t before = panel.messages.size();
  ProcessLog(server, 0, "Ann", 1, FullLog, 1);
  ProcessLog(server, 0, "Ann", 1, FullLog, 1);
  EXPECT_EQ(server.state.LostLogLines, 2);
  ASSERT_EQ(panel.messages.size(), before + 1);
  EXPECT_NE(panel.messages.back().text.find("GabbletonFull.LOG"), std::string::npos);
  clock.now += 59;
  ProcessLog(server, 0, "Ann", 1, FullLog, 1);
  EXPECT_EQ(panel.messages.size(), before + 1);
  clock.now += 1;
  ProcessLog(server, 0, "Ann", 1, FullLog, 1);
  EXPECT_EQ(panel.messages.size(), before + 2);
  EXPECT_NE(panel.messages.back().text.find("4 log lines lost"), std::string::npos);
}

}  // namespace
}  // namespace gabbleton::testing
