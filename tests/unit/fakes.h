// Stand-ins for what lies outside the core: socket slots the test drives by
// hand, an operator panel that records what it was told, a clock the test sets.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "server/server.h"

namespace gabbleton::testing {

struct ShownMessage {
  std::string text;
  MessageIcon icon;
  std::string title;
};

class FakePanel : public OperatorPanel {
 public:
  void Beep() override { ++beeps; }
  void SetLight(std::uint32_t rgb) override { lights.push_back(rgb); }
  void ShowMessage(const std::string& text, MessageIcon icon, const std::string& title) override {
    messages.push_back({text, icon, title});
  }
  bool ShutdownTicked() override { return shutdown; }
  void SetCaption(const std::string& text) override { caption = text; }
  void SetServerUpLabel(const std::string& text) override { serverUpLabel = text; }
  void ShowStatistics(const StatisticsDisplay& display) override {
    shown = display;
    ++statisticsShown;
  }

  int beeps = 0;
  std::vector<std::uint32_t> lights;
  std::vector<ShownMessage> messages;
  bool shutdown = false;
  std::string caption;
  std::string serverUpLabel;
  StatisticsDisplay shown;
  int statisticsShown = 0;
};

// Slots whose states the test sets; Send records what was sent per slot.
// A slot accepted while requestAddress is set has that remote address; the
// connections waiting outside the slots are what `waiting` says, by address.
class FakeSockets : public SocketSlots {
 public:
  FakeSockets() { states[0] = StateListening; }
  int State(int slot) override { return states[slot]; }
  std::string RemoteAddress(int slot) override {
    const auto known = addresses.find(slot);
    return known != addresses.end() ? known->second : "10.0.0." + std::to_string(slot);
  }
  std::string RemoteHostName(int slot) override { return "host" + std::to_string(slot) + ".example"; }
  std::string LocalHostName() override { return "gabhost"; }
  std::string LocalAddress() override { return "192.168.1.5"; }
  void Send(int slot, std::string text) override {
    sent[slot].push_back(std::move(text));
    answered.insert(slot);
  }
  bool Answered(int slot) override { return answered.count(slot) != 0; }
  bool Sending(int slot) override { return sending.count(slot) != 0; }
  void Close(int slot) override {
    states[slot] = StateClosed;
    sending.erase(slot);
    addresses.erase(slot);
    answered.erase(slot);
    ++closes[slot];
  }
  void SetLocalPort(int port) override { localPort = port; }
  void SetLocalAddresses(std::vector<std::string> addresses) override {
    localAddresses = std::move(addresses);
  }
  void Listen() override {
    states[0] = StateListening;
    ++listens;
  }
  std::string RequestAddress() override { return requestAddress; }
  std::int64_t RequestWaited() override { return requestWaited; }
  int Waiting() override {
    int all = 0;
    for (const auto& [address, count] : waiting) all += count;
    return all;
  }
  int WaitingFrom(const std::string& address) override {
    const auto found = waiting.find(address);
    return found == waiting.end() ? 0 : found->second;
  }
  void Accept(int slot) override {
    states[slot] = StateConnected;
    answered.erase(slot);
    if (!requestAddress.empty()) addresses[slot] = requestAddress;
    accepted.push_back(slot);
  }
  void Refuse() override { ++refused; }
  void TurnAway(std::string answer) override { turnedAway.push_back(std::move(answer)); }
  bool MayAnswerRefusal(const std::string& address) override {
    return ++refusalAnswers[address] <= refusalAnswerLimit;
  }

  std::map<int, int> states;  // absent slots read as 0
  std::map<int, std::vector<std::string>> sent;
  std::set<int> sending;  // slots whose answer has not all gone out
  std::string requestAddress;
  std::int64_t requestWaited = 0;
  std::map<std::string, int> waiting;  // by remote address
  std::set<int> answered;              // slots sent on since their accept
  std::vector<std::string> turnedAway;  // the answers of refused connections
  std::map<int, std::string> addresses;
  std::map<int, int> closes;
  std::vector<int> accepted;
  int listens = 0;
  int localPort = 0;
  std::vector<std::string> localAddresses;  // empty: never set
  std::map<std::string, int> refusalAnswers;  // asked for, by address
  int refusalAnswerLimit = 5;
  int refused = 0;
};

class FakeClock : public Clock {
 public:
  DateTime Now() override { return now; }
  DateTime now = 1725354307;  // Tue 2024-09-03 09:05:07 UTC
};

}  // namespace gabbleton::testing
