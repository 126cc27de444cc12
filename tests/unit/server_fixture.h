// A fresh server on fake sockets, panel and clock, initialized as start-up
// leaves it with the default settings.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "app/connections.h"
#include "app/startup.h"
#include "fakes.h"

namespace gabbleton::testing {

class ServerFixture : public ::testing::Test {
 protected:
  ServerFixture() {
    server.settings.ForumsList = {"Main Forum"};
    server.settings.MaxMessages = 25;
    server.settings.IdleLimit = 120;
    server.settings.IdleLimitText = "120";
    server.settings.LocalServerName = "chat.example";
    InitializeServer(server);
  }

  // Accepts one connection and gives its slot.
  int Connect() {
    const std::size_t before = sockets.accepted.size();
    EXPECT_TRUE(ConnectionRequest(server));
    EXPECT_EQ(sockets.accepted.size(), before + 1);
    if (sockets.accepted.empty()) return -1;
    // Slots are drawn at random: what an earlier connection on the same slot
    // was sent is not this one's.
    sockets.sent.erase(sockets.accepted.back());
    return sockets.accepted.back();
  }

  // Everything sent on a slot, joined.
  std::string Sent(int slot) {
    std::string all;
    for (const std::string& text : sockets.sent[slot]) all += text;
    return all;
  }

  // Everything the stores and the visitor figures hold, for before/after
  // comparisons of a request that must change nothing.
  std::string Snapshot() const {
    std::ostringstream text;
    for (const ForumMessageList& messages : server.state.ForumMessages) {
      for (const StoredMessage& m : messages) {
        text << m.Number << '|' << m.Display << '|' << m.Text << '|' << m.XPrivate << '|' << m.URL
             << '|' << m.FromOperator << '\n';
      }
    }
    for (const ForumRegistry& registry : server.state.ForumParticipants) {
      text << registry.Count << '|' << registry.Peak << '|' << registry.Table << '\n';
      for (const Participant& p : registry.Slots) {
        text << p.NameText << '|' << p.LastActivity << '|' << p.Entry << '|' << p.UserAgent << '|'
             << p.SexAge << '\n';
      }
    }
    text << server.state.TotalVisitors << '|' << server.state.CurrentVisitors << '|'
         << server.state.TotalVisitorSeconds;
    return text.str();
  }

  FakeSockets sockets;
  FakePanel panel;
  FakeClock clock;
  Server server{sockets, panel, clock};
};

}  // namespace gabbleton::testing
