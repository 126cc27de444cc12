// Shares of a forum by network: flood control counts each participant
// against its own limit and each network against that limit times its share
// of participants, so people behind one NAT do not starve each other, and an
// IPv6 host counts by its /64.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "common/text_forms.h"
#include "forum/admission.h"
#include "forum/flood_control.h"
#include "forum/moderation.h"
#include "server_fixture.h"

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

std::string Hidden(const std::string& page, const std::string& name) {
  // Either page's spelling: the forum page writes NAME= and VALUE=.
  const std::regex field("name=\"" + name + "\" value=\"([^\"]*)\"", std::regex::icase);
  std::smatch match;
  return std::regex_search(page, match, field) ? match[1].str() : std::string();
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

TEST(FloodBudgets, TheLimitInForceAndEachNetworksBudget) {
  struct Case {
    bool conversation;
    const char* floodLimit;
    const char* share;
    std::optional<int> posts;  // nothing: no limit
    int seconds;
    std::int64_t budget;  // 0: no budget of the network's own
  };
  const Case cases[] = {
      {false, "", "", std::nullopt, 0, 0},     // the forum page limits nothing unless told
      {true, "", "", 10, 10, 250},             // conversation: 10/10, a share of 25
      {false, "0", "", std::nullopt, 0, 0},    // 0: no limit, in both modes
      {true, "0", "", std::nullopt, 0, 0},
      {true, " 0 / 10 ", "", std::nullopt, 0, 0},
      {false, "2/10", "", 2, 10, 20},          // a share of 10 on the forum page
      {true, "2/10", "", 2, 10, 50},
      {true, "3/5", "4", 3, 5, 12},            // the budget is the limit times the share
      {true, "2/10", "0", 2, 10, 0},           // no share: only each participant's limit
      {true, "2/10", "1", 2, 10, 2},
      {true, "ten/10", "", 10, 10, 250},       // a mistyped limit keeps conversation protected
      {true, "5/0", "", 10, 10, 250},
      {false, "ten/10", "", std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    ServerSettings settings;
    settings.Conversation = c.conversation ? "1" : "";
    settings.FloodLimit = c.floodLimit;
    settings.ParticipantsPerAddress = c.share;
    SCOPED_TRACE(std::string(c.conversation ? "conversation " : "classic ") + "FloodLimit=" +
                 c.floodLimit + " ParticipantsPerAddress=" + c.share);
    const std::optional<FloodLimit> limit = ReadFloodLimit(settings);
    ASSERT_EQ(limit.has_value(), c.posts.has_value());
    if (limit) {
      EXPECT_EQ(limit->posts, *c.posts);
      EXPECT_EQ(limit->seconds, c.seconds);
      // The notice states the limit in force, the default included.
      EXPECT_EQ(FloodNotice(settings), "Not stored: at most " + std::to_string(*c.posts) +
                                           " messages in " + std::to_string(c.seconds) +
                                           " seconds. Please wait a moment.");
    } else {
      EXPECT_EQ(FloodNotice(settings), "");
    }
    EXPECT_EQ(NetworkFloodBudget(settings), c.budget);
  }
}

TEST(FloodBudgets, ParticipantsPerAddressByMode) {
  struct Case {
    bool conversation;
    const char* share;
    int count;
  };
  for (const Case c : {Case{false, "", 10}, Case{true, "", 25}, Case{true, "0", 0},
                       Case{false, "0", 0}, Case{true, "3", 3}, Case{false, "40", 40}}) {
    ServerSettings settings;
    settings.Conversation = c.conversation ? "1" : "";
    settings.ParticipantsPerAddress = c.share;
    EXPECT_EQ(ParticipantsPerAddressCount(settings), c.count)
        << (c.conversation ? "conversation " : "classic ") << '"' << c.share << '"';
  }
}

// A conversation-mode server whose visitors come from chosen addresses.
class Shares : public ServerFixture {
 protected:
  Shares() { server.settings.Conversation = "1"; }

  struct Visitor {
    std::string name;
    std::string address;
    std::string userId;
    std::string key;
    std::string page;
    std::string lastRead;
    std::string answer;
  };

  std::string Post(const std::string& address, const std::string& body) {
    sockets.requestAddress = address;
    const int slot = Connect();
    server.state.RequestBuffer[slot] =
        "POST /Forum.X HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ProcessRequest(server, slot);
    return Sent(slot);
  }

  Visitor Enter(const std::string& name, const std::string& address) {
    Visitor v{name, address, "", "", "", "", ""};
    v.answer = Post(address, "Forum_ID=0&UserName=" + Encode(name) +
                                 "&SexAge=F%2F30&Page=&LastRead=0&Message=&User_ID=-1&IconURL=&"
                                 "Private=&Time=NEWUSER");
    Note(v);
    return v;
  }

  std::string Say(Visitor& v, const std::string& message) {
    v.answer = Post(v.address, "Forum_ID=0&UserName=" + Encode(v.name) + "&LastRead=" + v.lastRead +
                                   "&Message=" + Encode(message) + "&User_ID=" + v.userId +
                                   "&Key=" + v.key + "&Page=" + v.page +
                                   "&IconURL=&Private=&Time=x&SexAge=F%2F30");
    if (!Hidden(v.answer, "Key").empty()) Note(v);
    return v.answer;
  }

  static void Note(Visitor& v) {
    v.userId = Hidden(v.answer, "User_ID");
    v.key = Hidden(v.answer, "Key");
    v.page = Hidden(v.answer, "Page");
    v.lastRead = Hidden(v.answer, "LastRead");
  }

  std::size_t Stored(std::string_view text) const {
    std::size_t count = 0;
    for (const StoredMessage& m : server.state.ForumMessages[0]) count += m.Text == text ? 1 : 0;
    return count;
  }

  // Says `text` and tells whether it was stored, checking the page agrees:
  // a refused line carries the notice and comes back in the box.
  bool Stores(Visitor& v, const std::string& text) {
    const std::size_t before = Stored(text);
    const std::string answer = Say(v, text);
    const bool stored = Stored(text) == before + 1;
    EXPECT_EQ(Contains(answer, "Not stored:"), !stored) << answer;
    EXPECT_EQ(Contains(answer, "name=\"Message\" maxlength=\"1000\" autocomplete=\"off\" autofocus value=\"" +
                                   text + "\""),
              !stored)
        << answer;
    return stored;
  }
};

TEST_F(Shares, TwoPeopleBehindOneAddressEachKeepTheirOwnLimit) {
  server.settings.FloodLimit = "2/10";
  Visitor ann = Enter("Ann", "10.8.8.8");
  Visitor bob = Enter("Bob", "10.8.8.8");
  ASSERT_FALSE(ann.key.empty());
  ASSERT_FALSE(bob.key.empty());
  EXPECT_TRUE(Stores(ann, "a1"));
  EXPECT_TRUE(Stores(ann, "a2"));
  EXPECT_FALSE(Stores(ann, "a3"));
  EXPECT_TRUE(Contains(ann.answer, "Not stored: at most 2 messages in 10 seconds."));
  // Her neighbour's first line is his own, not the address's third.
  EXPECT_TRUE(Stores(bob, "b1"));
  EXPECT_TRUE(Stores(bob, "b2"));
  EXPECT_FALSE(Stores(bob, "b3"));
  clock.now += 10;
  EXPECT_TRUE(Stores(ann, "a3"));
}

TEST_F(Shares, ANetworkStoresItsLimitTimesItsShare) {
  // A share of 2 and a limit of 2: four lines from the address in the window,
  // however many names it enters under one after another.
  server.settings.FloodLimit = "2/10";
  server.settings.ParticipantsPerAddress = "2";
  Visitor ann = Enter("Ann", "10.9.9.9");
  Visitor bob = Enter("Bob", "10.9.9.9");
  for (const char* text : {"a1", "a2"}) EXPECT_TRUE(Stores(ann, text));
  for (const char* text : {"b1", "b2"}) EXPECT_TRUE(Stores(bob, text));
  ASSERT_EQ(KickParticipant(server, 0, static_cast<std::int16_t>(std::stoi(ann.userId))),
            ModerationResult::Done);
  Visitor dee = Enter("Dee", "10.9.9.9");
  ASSERT_FALSE(dee.key.empty()) << dee.answer;
  EXPECT_FALSE(Stores(dee, "d1"));  // within her own limit, past her network's
  const Participant& deeSlot = server.state.ForumParticipants[0].Slots[std::stoul(dee.userId)];
  EXPECT_EQ(FloodNotice(server, deeSlot),
            "Not stored: your address has sent 4 messages in 10 seconds, the most one address "
            "may. Please wait a moment.");
  Visitor eve = Enter("Eve", "10.10.10.10");
  EXPECT_TRUE(Stores(eve, "e1"));  // another address has its own budget
  clock.now += 10;
  EXPECT_TRUE(Stores(dee, "d1"));

  // Without a share, each participant's limit is all there is.
  server.settings.ParticipantsPerAddress = "0";
  clock.now += 10;
  Visitor fay = Enter("Fay", "10.9.9.9");
  for (Visitor* v : {&bob, &dee, &fay}) {
    EXPECT_TRUE(Stores(*v, v->name + "1"));
    EXPECT_TRUE(Stores(*v, v->name + "2"));
    EXPECT_FALSE(Stores(*v, v->name + "3"));
  }
}

TEST_F(Shares, AnIPv6SlashSixtyFourIsOneAddress) {
  server.settings.FloodLimit = "1/10";
  server.settings.ParticipantsPerAddress = "2";
  Visitor one = Enter("One", "2001:db8:1:2::a");
  Visitor two = Enter("Two", "2001:db8:1:2:ffff::b");
  ASSERT_FALSE(one.key.empty());
  ASSERT_FALSE(two.key.empty());
  // A third name from the same /64 is past its share; another /64 is not.
  const Visitor three = Enter("Three", "2001:db8:1:2::c");
  EXPECT_TRUE(three.key.empty());
  EXPECT_TRUE(Contains(three.answer, "Too many participants of this forum come from your address."));
  Visitor other = Enter("Other", "2001:db8:1:3::a");
  ASSERT_FALSE(other.key.empty());

  EXPECT_TRUE(Stores(one, "one"));
  EXPECT_TRUE(Stores(two, "two"));
  // The /64 has spent 1 × 2; One leaves, and a newcomer of the /64 enters.
  ASSERT_EQ(KickParticipant(server, 0, static_cast<std::int16_t>(std::stoi(one.userId))),
            ModerationResult::Done);
  Visitor four = Enter("Four", "2001:db8:1:2::d");
  ASSERT_FALSE(four.key.empty());
  EXPECT_FALSE(Stores(four, "four"));
  EXPECT_TRUE(Stores(other, "other"));
  EXPECT_EQ(server.state.PostsByAddress.count("2001:db8:1:2::/64"), 1u);
  EXPECT_EQ(server.state.PostsByAddress.count("2001:db8:1:2::a"), 0u);
}

TEST_F(Shares, ConversationLimitsTenInTenSecondsUnlessTold) {
  struct Case {
    bool conversation;
    const char* floodLimit;
    int stored;  // of 15 lines in one second
  };
  // The forum page first, as the server was started without conversation mode.
  for (const Case c : {Case{false, "", 15}, Case{true, "", 10}, Case{true, "0", 15}}) {
    SCOPED_TRACE(std::string(c.conversation ? "conversation" : "classic") + " FloodLimit=" +
                 c.floodLimit);
    server.settings.Conversation = c.conversation ? "1" : "";
    server.settings.FloodLimit = c.floodLimit;
    int stored = 0;
    const std::string text = std::string("burst ") + (c.conversation ? "c" : "f") + c.floodLimit;
    if (c.conversation) {
      Visitor ann = Enter("Ann" + std::to_string(c.stored) + c.floodLimit, "10.11.11.11");
      ASSERT_FALSE(ann.key.empty()) << ann.answer;
      for (int i = 0; i < 15; ++i) stored += Stores(ann, text) ? 1 : 0;
      if (c.stored < 15) {
        EXPECT_TRUE(Contains(ann.answer, "Not stored: at most 10 messages in 10 seconds."));
      }
    } else {
      // The forum page's own form.
      Visitor ann{"Cal", "10.12.12.12", "-1", "", "", "0", ""};
      for (int i = 0; i < 16; ++i) {
        const std::string answer = Post(
            ann.address, "Forum_ID=0&UserName=Cal&LastRead=" + ann.lastRead + "&Message=" +
                             (i == 0 ? std::string() : Encode(text)) + "&User_ID=" + ann.userId +
                             "&IconURL=&Private=&Time=" +
                             (i == 0 ? std::string("NEWUSER") : Encode(NowText(clock.now))) +
                             "&SexAge=F%2F30");
        ann.userId = Hidden(answer, "User_ID");
        ann.lastRead = Hidden(answer, "LastRead");
        EXPECT_FALSE(Contains(answer, "Not stored")) << answer;
      }
      stored = static_cast<int>(Stored(text));
    }
    EXPECT_EQ(stored, c.stored);
  }
}

TEST_F(Shares, TheRecordOfNetworksIsBoundedAndForgotten) {
  server.settings.FloodLimit = "1/10";
  // Every network posts once through a participant of its own.
  std::vector<Participant> posters(MostFloodNetworks + 2);
  for (std::size_t i = 0; i < posters.size(); ++i) {
    const std::string address = "10." + std::to_string(i >> 16) + "." +
                                std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
    EXPECT_TRUE(AdmitPost(server, posters[i], address)) << address;
  }
  EXPECT_EQ(server.state.PostsByAddress.size(), MostFloodNetworks);
  // A network past the record is still held to each participant's limit.
  EXPECT_FALSE(AdmitPost(server, posters.back(), "10.1.0.1"));
  clock.now += 5;
  ForgetOldPosts(server);
  EXPECT_EQ(server.state.PostsByAddress.size(), MostFloodNetworks);
  clock.now += 5;
  ForgetOldPosts(server);
  EXPECT_TRUE(server.state.PostsByAddress.empty());
  // Turned off, nothing is kept.
  EXPECT_TRUE(AdmitPost(server, posters[0], "10.0.0.0"));
  server.settings.FloodLimit = "0";
  EXPECT_TRUE(AdmitPost(server, posters[0], "10.0.0.0"));
  ForgetOldPosts(server);
  EXPECT_TRUE(server.state.PostsByAddress.empty());
}

}  // namespace
}  // namespace gabbleton::testing
