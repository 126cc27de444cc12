// The records of the socket layer's files (uv_sockets.cpp, uv_waiting.cpp,
// uv_streams.cpp, uv_held_output.cpp): a connection, a queued write, a
// listening socket.
#pragma once

#include <uv.h>

#include <cstdint>
#include <list>
#include <string>

#include "net/uv_sockets.h"

namespace gabbleton {

// A stream's reader may leave this much unread on our side before it is cut
// off; its kernel send buffer is kept small for the same reason.
inline constexpr std::size_t StreamBound = 64 * 1024;
inline constexpr int StreamSendBuffer = 16 * 1024;

// A connection refused for its address's share is told so this many times a
// second per address at most; past that, refusing costs no more than a close.
inline constexpr int RefusalAnswersPerSecond = 5;
inline constexpr std::uint64_t RefusalWindowMs = 1000;

// The peer's address in CanonicalAddress form.
std::string PeerAddress(const uv_tcp_t* handle);

// One accepted connection. It waits outside the slots until its request is
// whole; on a slot, `slot` is its serving slot; once the slot is closed the
// connection lingers until its answer has gone out and the peer has closed,
// so unread input never turns into a reset that discards the answer.
struct UvSockets::Connection {
  uv_tcp_t handle;
  UvSockets* owner = nullptr;
  int slot = -1;
  int state = StateConnected;
  std::string remoteAddress;
  bool remoteAddressKnown = false;
  uv_shutdown_t shutdown;
  std::uint64_t serial = 0;  // tells it from a later connection on the same slot
  int writes = 0;  // queued sends not yet complete
  bool completionDue = false;  // sent whole, its completion not yet raised
  bool answered = false;       // something was sent on it
  std::uint64_t lingerSince = 0;
  bool lingering = false;
  std::list<Connection*>::iterator lingerAt;
  bool peerClosed = false;
  // Its last read emptied what the peer had sent: a read that fills the
  // buffer may have left more behind.
  bool drained = true;
  // Its input holds the empty line that ends a header section: before it,
  // more is on its way, and no request is whole.
  int headerEndMatched = 0;  // characters of CrLf CrLf matched so far, 4 once seen
  bool waiting = false;  // taken from the listener, no slot yet
  bool whole = false;    // its request is all there: it waits for a free slot
  std::list<Connection*>::iterator waitAt;
  bool addressCounted = false;  // in waitingFrom_, under `network`
  std::string network;          // NetworkOf its remote address, once counted
  std::uint64_t acceptedMs = 0;       // the loop's clock at the accept
  DateTime accepted = ZeroDateTime;  // the server's clock at the accept
  std::string early;     // what it sent while waiting
  bool shutdownDone = false;
  bool closing = false;
  std::uint64_t stream = 0;  // its stream number once it is a stream
  std::size_t queued = 0;    // stream bytes handed to uv_write, not yet written
  // What a stream may leave unread: the bound, plus its head (a page's
  // backlog is no reason to cut a reader off).
  std::size_t unreadBound = StreamBound;
  // Its last text is held with the turn's output: the core has let it go,
  // so nothing it does raises an event any more.
  bool finishHeld = false;
};

// A write queued because the system could not take it all at once.
struct UvSockets::PendingWrite {
  uv_write_t request;
  std::string data;
  Connection* connection;
  std::size_t streamBytes = 0;  // for a stream: what it adds to the queue
};

// One listening socket of slot 0. libuv offers it one connection at a time:
// until that one is accepted it offers no more.
struct UvSockets::Listener {
  uv_tcp_t handle;
  UvSockets* owner = nullptr;
  bool pending = false;  // libuv holds a connection not yet taken
};

}  // namespace gabbleton
