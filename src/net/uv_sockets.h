// The socket slots on libuv: one listener (slot 0) and up to 100 serving
// connections, each raising its events into the server core.
#pragma once

#include <uv.h>

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/byte_streams.h"
#include "server/server.h"  // upward: the socket slots interface, and the Server its events go to

namespace gabbleton {

class UvSockets : public SocketSlots, public ByteStreams {
 public:
  explicit UvSockets(uv_loop_t* loop);
  ~UvSockets() override;
  UvSockets(const UvSockets&) = delete;
  UvSockets& operator=(const UvSockets&) = delete;

  // Events go to this server from now on.
  void Attach(Server& server) { server_ = &server; }

  // How a front end that runs the loop only when its descriptor or timer is
  // due (the window) is asked to run it once soon: a turn begun from outside
  // the loop, by a window's button, would otherwise end only at the next
  // event. Unset where the loop runs on its own.
  void SetWake(std::function<void()> wake) { wake_ = std::move(wake); }

  // Runs work after the event being handled has run to its end: events
  // raised from inside a handler, and a connection request left pending.
  void Defer(std::function<void()> work);

  int State(int slot) override;
  std::string RemoteAddress(int slot) override;
  std::string RemoteHostName(int slot) override;
  std::string LocalHostName() override;
  std::string LocalAddress() override;
  void Send(int slot, std::string text) override;
  bool Answered(int slot) override;
  bool Sending(int slot) override;
  void Close(int slot) override;
  void SetLocalPort(int port) override { port_ = port; }
  void SetLocalAddresses(std::vector<std::string> addresses) override;
  void Listen() override;
  std::string RequestAddress() override;
  std::int64_t RequestWaited() override;
  int Waiting() override;
  int WaitingFrom(const std::string& address) override;
  void Accept(int slot) override;
  void Refuse() override;
  void TurnAway(std::string answer) override;
  bool MayAnswerRefusal(const std::string& address) override;

  // Conversation mode's streams: connections out of the slots, kept open.
  std::uint64_t Open(int slot, std::string head) override;
  void Write(std::uint64_t stream, std::string_view text) override;
  void Finish(std::uint64_t stream, std::string_view last) override;
  void Close(std::uint64_t stream) override;

  // Output held until the turn of the loop ends (uv_held_output.cpp).
  bool HoldOutput() override;
  std::vector<int> DropHeldOutput() override;

  // Closed connections still draining their peer's data.
  std::size_t Lingering() const { return lingering_.size(); }

  // Closes every handle so the loop can end.
  void Shutdown();

 private:
  struct Connection;
  struct PendingWrite;
  struct Listener;

  static void OnConnection(uv_stream_t* listener, int status);
  static void OnAlloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
  static void OnRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
  static void OnWrite(uv_write_t* request, int status);
  static void OnShutdown(uv_shutdown_t* request, int status);
  static void OnIdle(uv_idle_t* idle);
  static void OnSweep(uv_timer_t* timer);
  static void OnTurnEnd(uv_check_t* check);
  static void OnTurnStart(uv_prepare_t* prepare);

  void ServePendingRequest();
  bool TakeRequest();
  bool MakeRoom();
  bool Offer(Connection* connection);
  void Deliver(Connection* connection);
  void GatherWhileWaiting(Connection* connection, ssize_t nread, const uv_buf_t* buf);
  void StartWaiting(Connection* connection);
  void StopWaiting(Connection* connection);
  void CountWaiting(Connection* connection);
  const std::string& AddressOf(Connection* connection);
  void RunDeferred();
  void RunDeferredWork();
  void FailSend(Connection* connection, int slot);
  void Detach(Connection* connection);
  void Linger(Connection* connection);
  void EndOldestLingering(std::size_t count);
  void Destroy(Connection* connection);
  void CloseListener();
  void ListenOn(const std::string& address);
  bool RequestPending() const;
  void CutOffStream(Connection* connection);
  Connection* At(int slot) const;
  void AskForTurnEnd();
  void EndTurn();
  void EndTurnIfHoldingMuch();
  void ReleaseHeldOutput();
  void WriteNow(std::uint64_t stream, std::string_view text);
  void FinishNow(std::uint64_t stream, std::string_view last);

  uv_loop_t* loop_;
  Server* server_ = nullptr;
  // Slot 0: a listener for each address, all listening or none.
  std::vector<Listener*> listeners_;
  bool listening_ = false;
  // Connections taken from the listener and not on a slot yet: those whose
  // requests are still on their way, oldest first, and those whose requests
  // are whole, waiting for a free slot in the order they became whole.
  std::list<Connection*> gathering_;
  std::list<Connection*> whole_;
  // Waiting connections by the network of their remote address (NetworkOf),
  // for those whose address has been looked up; the rest are counted in
  // `addressesUnknown_`.
  std::unordered_map<std::string, int> waitingFrom_;
  std::size_t addressesUnknown_ = 0;
  // Refused connections told so, per network, in the current second.
  struct RefusalAnswers {
    std::uint64_t since = 0;
    int count = 0;
  };
  std::unordered_map<std::string, RefusalAnswers> refusalAnswers_;
  Connection* request_ = nullptr;    // the one being offered
  std::size_t open_ = 0;             // connections with a descriptor of their own
  std::size_t connectionBudget_ = 0;  // the most that may be open at once
  int port_ = 0;
  std::vector<std::string> addresses_{"0.0.0.0"};
  std::array<Connection*, ConnectionSlots> slots_{};
  std::list<Connection*> lingering_;  // closed slots still draining, oldest first
  std::size_t lingerCapacity_ = 0;
  std::vector<std::function<void()>> deferred_;
  std::uint64_t connections_ = 0;  // connections taken so far
  std::unordered_map<std::uint64_t, Connection*> streams_;  // by stream number
  std::uint64_t streamsOpened_ = 0;
  std::size_t streamCapacity_ = 0;  // what the descriptor limit leaves for streams
  uv_idle_t idle_;
  // What was sent or written while output is held, in order; by slot and
  // serial or by stream number, so a connection gone meanwhile is passed by.
  struct HeldOutput {
    enum class Kind { Send, Write, Finish } kind;
    int slot = 0;
    std::uint64_t serial = 0;
    std::uint64_t stream = 0;
    std::string text;
  };
  std::vector<HeldOutput> held_;
  bool holding_ = false;
  std::size_t heldBytes_ = 0;
  bool turnEndDue_ = false;
  std::function<void()> wake_;
  uv_check_t turnEnd_;
  uv_prepare_t turnStart_;
  uv_timer_t sweep_;
  std::string hostName_;
  std::string localAddress_;
  char readBuffer_[65536];
};

}  // namespace gabbleton
