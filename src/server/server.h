// The server room: the records (state, settings) and the interfaces both floors see.
// They stay here, between app above and net below, because dispatch and the
// socket layer both read them; the procedures that were here moved to app
// (dispatch, start-up, tick, reload) and net (sockets, addresses). answers.h
// and bans.h are the few procedures on the records that every room calls.
//
// The server as the procedures see it: its two records and the three things
// outside the core (socket slots, operator panel, clock), each behind a small
// interface so that the window, the headless front end and the tests can
// supply their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/text_forms.h"
#include "history/history_store.h"  // upward: the Server record owns the history store it opens
#include "server/listener_registry.h"
#include "server/state.h"
#include "stats/log_file.h"  // upward: the Server record holds the two activity logs by value
#include "stats/metrics_record.h"  // upward: the Server record holds the metrics counters by value

namespace gabbleton {

// Socket state codes of a slot.
enum SocketState : int {
  StateClosed = 0,
  StateListening = 2,
  StateConnecting = 6,
  StateConnected = 7,
  StateClosing = 8,  // the peer has closed, the slot not yet
  StateError = 9,
};

// The socket slots: slot 0 listens, slots 1..100 each carry one connection.
class SocketSlots {
 public:
  virtual ~SocketSlots() = default;
  virtual int State(int slot) = 0;
  virtual std::string RemoteAddress(int slot) = 0;
  virtual std::string RemoteHostName(int slot) = 0;
  virtual std::string LocalHostName() = 0;
  virtual std::string LocalAddress() = 0;
  // Queues text on a connected slot; a send-complete event follows.
  virtual void Send(int slot, std::string text) = 0;
  // Whether text queued on the slot has not all gone out yet.
  virtual bool Sending(int slot) = 0;
  // The slot is free (state 0) at once; an answer already queued still goes out.
  virtual void Close(int slot) = 0;
  // The port the listener binds at its next Listen.
  virtual void SetLocalPort(int port) = 0;
  // The addresses it binds then, each in CanonicalAddress form ("::" takes
  // both families); never set: every IPv4 address.
  virtual void SetLocalAddresses(std::vector<std::string> addresses) = 0;
  // Throws Failure when the listener cannot listen.
  virtual void Listen() = 0;
  // Whether anything was sent on the slot's connection since it was accepted.
  virtual bool Answered(int slot) = 0;
  // The connection request being offered: its remote address, and how many
  // whole seconds it has waited outside the slots since it was taken from
  // the listener.
  virtual std::string RequestAddress() = 0;
  virtual std::int64_t RequestWaited() = 0;
  // Connections taken from the listener that wait outside the slots, their
  // requests not yet all there or no slot free yet: all of them, and those
  // of one remote address.
  virtual int Waiting() = 0;
  virtual int WaitingFrom(const std::string& address) = 0;
  // Takes the pending connection request on a free slot.
  virtual void Accept(int slot) = 0;
  // Takes the pending connection request and closes it at once, unanswered.
  virtual void Refuse() = 0;
  // Takes the pending connection request, writes it the answer when the
  // system takes it at once, and closes it; no slot is involved. A few such
  // answers a second per address at most: beyond that, as Refuse.
  virtual void TurnAway(std::string answer) = 0;
  // Whether a refusal may still be answered to the address this second; a
  // yes counts as one of its few answers. TurnAway asks it for the peer.
  virtual bool MayAnswerRefusal(const std::string& address) = 0;
  // Holds every answer and stream write from now until this turn of the
  // loop ends: then TurnEnding runs, and what was held goes out, in order.
  // False where nothing can be held (nothing then waits).
  virtual bool HoldOutput() { return false; }
  // From TurnEnding: throws away what was held. The slots whose answers
  // went are connected and unanswered again (their numbers are given); the
  // streams written to are cut off.
  virtual std::vector<int> DropHeldOutput() { return {}; }
};

// A post whose commit waits for the end of its turn of the loop, and how
// its poster is answered if that commit fails.
struct TurnKeep {
  std::int16_t Forum = 0;
  std::int32_t Number = 0;
  int Slot = 0;  // the poster's connection; 0: none waits for an answer
  std::function<void()> Refused;
};

// RGB colours of the activity light.
inline constexpr std::uint32_t LightGreen = 0x00C000;
inline constexpr std::uint32_t LightYellow = 0xFFFF00;
inline constexpr std::uint32_t LightRed = 0xFF8080;

enum class MessageIcon { None, Exclamation, Information, Critical };

// What the core shows to, or reads from, the operator.
class OperatorPanel {
 public:
  virtual ~OperatorPanel() = default;
  virtual void Beep() = 0;
  virtual void SetLight(std::uint32_t rgb) = 0;
  virtual void ShowMessage(const std::string& text, MessageIcon icon, const std::string& title) = 0;
  virtual bool ShutdownTicked() = 0;
  virtual void SetCaption(const std::string& caption) = 0;
  virtual void SetServerUpLabel(const std::string& text) = 0;
  virtual void ShowStatistics(const StatisticsDisplay& display) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual DateTime Now() = 0;
};

// The real clock.
class SystemClock : public Clock {
 public:
  DateTime Now() override;
};

struct Server {
  Server(SocketSlots& sockets, OperatorPanel& panel, Clock& clock);

  ServerState state;
  ServerSettings settings;
  StatisticsDisplay statistics;
  SocketSlots& sockets;
  OperatorPanel& panel;
  Clock& clock;
  std::mt19937 random;
  bool tickRunning = false;
  // The two activity logs, open while lines are being written to them.
  LogFile fullLog{"GabbletonFull.LOG"};
  LogFile usersLog{"GabbletonUsers.LOG"};
  // Conversation mode's live streams; without them every frame refreshes
  // itself instead.
  ListenerStreams* streams = nullptr;
  ListenerRegistry listeners;
  // The history database (HistoryFile), opened at start-up through the
  // opener the front end supplies; none: messages live in memory only.
  HistoryOpener openHistory = nullptr;
  std::unique_ptr<HistoryStore> history;
  // The posts of this turn, committed together when it ends.
  std::vector<TurnKeep> turnKeeps;
  // Counted for the metrics over the program's life: no Restart resets it.
  MetricsRecord metrics;
};

}  // namespace gabbleton
