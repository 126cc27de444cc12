// Connections outside the slots: taken from the listener, each waits with
// its text gathered until its request is whole, then for a free slot; what
// it costs meanwhile is a descriptor, never a slot. Refusals are told to a
// few a second per network at most.
#include <algorithm>

#include "net/address_text.h"
#include "net/request_intake.h"
#include "net/socket_events.h"
#include "net/uv_connection.h"
#include "net/uv_sockets.h"

namespace gabbleton {

// Takes the connection libuv holds. Unless the server refuses it, it waits
// outside the slots, its text gathered, until its request is whole; what it
// costs meanwhile is a descriptor, never a slot. False when no descriptor
// can be spared: libuv keeps it until one is.
bool UvSockets::TakeRequest() {
  const auto found = std::find_if(listeners_.begin(), listeners_.end(),
                                  [](const Listener* listener) { return listener->pending; });
  if (found == listeners_.end()) return false;
  Listener* listener = *found;
  if (open_ >= connectionBudget_ && !MakeRoom()) return false;
  listener->pending = false;
  auto* connection = new Connection;
  connection->owner = this;
  connection->serial = ++connections_;
  ++open_;
  uv_tcp_init(loop_, &connection->handle);
  connection->handle.data = connection;
  auto* stream = reinterpret_cast<uv_stream_t*>(&connection->handle);
  if (uv_accept(reinterpret_cast<uv_stream_t*>(&listener->handle), stream) != 0) {
    Destroy(connection);
    return true;
  }
  connection->acceptedMs = uv_now(loop_);
  connection->accepted = server_->clock.Now();
  request_ = connection;
  const bool admitted = AdmitConnection(*server_);
  request_ = nullptr;
  if (!admitted) return true;
  if (uv_read_start(stream, OnAlloc, OnRead) != 0) {
    Destroy(connection);
    return true;
  }
  StartWaiting(connection);
  return true;
}

// With descriptors short, the oldest connection that no answer depends on
// yet makes room: a lingering one, else one whose request has not arrived.
// A browser's request arrives within milliseconds of its connection, so it
// is never the oldest for long.
bool UvSockets::MakeRoom() {
  if (!lingering_.empty()) {
    Destroy(lingering_.front());
    return true;
  }
  if (!gathering_.empty()) {
    if (server_ != nullptr) ++server_->state.DroppedForDescriptors;
    Destroy(gathering_.front());
    return true;
  }
  return false;
}

void UvSockets::StartWaiting(Connection* connection) {
  connection->waiting = true;
  connection->waitAt = gathering_.insert(gathering_.end(), connection);
  if (connection->remoteAddressKnown) {
    CountWaiting(connection);
  } else {
    ++addressesUnknown_;
  }
}

void UvSockets::StopWaiting(Connection* connection) {
  if (!connection->waiting) return;
  connection->waiting = false;
  (connection->whole ? whole_ : gathering_).erase(connection->waitAt);
  if (!connection->addressCounted) {
    --addressesUnknown_;
    return;
  }
  connection->addressCounted = false;
  const auto found = waitingFrom_.find(connection->network);
  if (found != waitingFrom_.end() && --found->second == 0) waitingFrom_.erase(found);
}

// A waiting connection counts under its network, as the per-address share does.
void UvSockets::CountWaiting(Connection* connection) {
  connection->network = NetworkOf(connection->remoteAddress);
  ++waitingFrom_[connection->network];
  connection->addressCounted = true;
}

// Looked up when first asked for: most answers never need it. A waiting
// connection is counted under its address from then on.
const std::string& UvSockets::AddressOf(Connection* connection) {
  if (!connection->remoteAddressKnown) {
    connection->remoteAddress = PeerAddress(&connection->handle);
    connection->remoteAddressKnown = true;
  }
  if (connection->waiting && !connection->addressCounted) {
    CountWaiting(connection);
    --addressesUnknown_;
  }
  return connection->remoteAddress;
}

// Takes what libuv holds, then gives free slots to whole requests, in the
// order they became whole.
void UvSockets::ServePendingRequest() {
  if (server_ == nullptr || !listening_) return;
  while (TakeRequest()) {
  }
  while (!whole_.empty() && server_ != nullptr) {
    EndTurnIfHoldingMuch();
    if (!Offer(whole_.front())) break;  // no slot free: one will be offered again when one is
    // What the handler raised (an answer's completion) follows now, so the
    // slot is free again before the next request is offered.
    RunDeferredWork();
  }
}

// Offers a whole request to the server; true when it left the waiting
// connections (placed on a slot or refused).
bool UvSockets::Offer(Connection* connection) {
  request_ = connection;
  const bool placed = ConnectionRequest(*server_);
  request_ = nullptr;
  if (!placed) return false;
  if (connection->slot > 0) Deliver(connection);
  return true;
}

// Hands the request the connection sent while it waited to its slot.
void UvSockets::Deliver(Connection* connection) {
  const int slot = connection->slot;
  std::string early;
  early.swap(connection->early);
  DataArrival(*server_, slot, early);
  if (connection->peerClosed && At(slot) == connection) {
    connection->state = StateClosing;
    PeerClosed(*server_, slot);
  }
}

std::string UvSockets::RequestAddress() { return request_ == nullptr ? std::string() : AddressOf(request_); }

std::int64_t UvSockets::RequestWaited() {
  if (request_ == nullptr || server_ == nullptr) return 0;
  return std::max<std::int64_t>(0, SecondsBetween(request_->accepted, server_->clock.Now()));
}

int UvSockets::Waiting() { return static_cast<int>(gathering_.size() + whole_.size()); }

int UvSockets::WaitingFrom(const std::string& address) {
  // Addresses not looked up yet are looked up now, each once.
  for (auto* list : {&gathering_, &whole_}) {
    for (auto it = list->begin(); addressesUnknown_ > 0 && it != list->end(); ++it) AddressOf(*it);
  }
  const auto found = waitingFrom_.find(NetworkOf(address));
  return found == waitingFrom_.end() ? 0 : found->second;
}

void UvSockets::Accept(int slot) {
  Connection* connection = request_;
  if (connection == nullptr) throw Failure("no connection request to accept");
  request_ = nullptr;
  StopWaiting(connection);
  connection->slot = slot;
  slots_[slot] = connection;
}

void UvSockets::Refuse() {
  if (request_ != nullptr) Destroy(request_);
  request_ = nullptr;
}

// The answer goes out whole or not at all, and the connection then ends as
// an answered slot does, lingering only if its peer may still be sending.
// A connection turned away when its whole request asks for a slot is read
// already.
void UvSockets::TurnAway(std::string answer) {
  Connection* connection = request_;
  request_ = nullptr;
  if (connection == nullptr) return;
  const bool reading = connection->waiting;
  const std::string address = AddressOf(connection);
  StopWaiting(connection);
  auto* stream = reinterpret_cast<uv_stream_t*>(&connection->handle);
  uv_buf_t whole = uv_buf_init(answer.data(), static_cast<unsigned>(answer.size()));
  if (!MayAnswerRefusal(address) ||
      uv_try_write(stream, &whole, 1) != static_cast<int>(answer.size()) ||
      (!reading && uv_read_start(stream, OnAlloc, OnRead) != 0)) {
    Destroy(connection);
    return;
  }
  connection->answered = true;
  Detach(connection);
}

bool UvSockets::MayAnswerRefusal(const std::string& address) {
  const std::uint64_t now = uv_now(loop_);
  // Per network: a host's /64 would otherwise get a few answers per address.
  RefusalAnswers& answers = refusalAnswers_[NetworkOf(address)];
  if (now - answers.since >= RefusalWindowMs) answers = {now, 0};
  if (answers.count >= RefusalAnswersPerSecond) return false;
  ++answers.count;
  return true;
}

// A waiting connection's text is kept for its slot until its request is
// whole; it then waits for a free slot. One that goes away or breaks a bound
// before that is closed: nobody is left to serve, or nothing to serve.
void UvSockets::GatherWhileWaiting(Connection* connection, ssize_t nread, const uv_buf_t* buf) {
  if (nread < 0) {
    // A client that sent its whole request and closed its sending side is
    // still answered.
    if (nread == UV_EOF && connection->whole) {
      connection->peerClosed = true;
    } else {
      Destroy(connection);
    }
    return;
  }
  if (nread == 0 || connection->whole) return;  // what follows a whole request is not kept
  connection->early.append(buf->base, static_cast<std::size_t>(nread));
  // Before its header section has ended, no request is whole nor over a bound.
  if (connection->headerEndMatched < 4 && connection->early.size() <= MaxHeaderSection + 4) return;
  const IntakeResult result = TestRequestWhole(connection->early);
  if (result.intake == Intake::Refused) {
    if (server_ != nullptr) ++server_->state.DroppedOversized;
    Destroy(connection);
    return;
  }
  if (result.intake != Intake::Complete) return;
  gathering_.erase(connection->waitAt);
  connection->whole = true;
  connection->waitAt = whole_.insert(whole_.end(), connection);
  ServePendingRequest();
}

}  // namespace gabbleton
