#include "net/uv_sockets.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "net/address_text.h"
#include "net/request_intake.h"
#include "net/socket_events.h"
#include "net/uv_connection.h"

namespace gabbleton {

namespace {

constexpr int ListenBacklog = 511;
constexpr std::uint64_t SweepIntervalMs = 5000;
// How long a closed connection may keep draining its peer's data before it
// is cut off.
constexpr std::uint64_t LingerLimitMs = 10000;
// At most this many closed connections drain at once, and never so many that
// the serving slots and the server's files could run out of descriptors.
constexpr std::size_t MaxLingering = 1024;
constexpr std::size_t DescriptorReserve = 64;
// Descriptors the streams and the lingering connections leave for
// connections waiting for their requests, and how long one may wait outside
// the slots (as long as a slot's time limit, counted from the accept).
constexpr std::size_t WaitingReserve = 256;
constexpr std::uint64_t WaitLimitMs = 31000;

std::size_t DescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

// Streams may take the descriptors that the slots, the waiting connections,
// the lingering ones and the server's own files leave over.
std::size_t StreamCapacity() {
  const std::size_t others = ConnectionSlots + WaitingReserve + MaxLingering + DescriptorReserve;
  const std::size_t descriptors = DescriptorLimit();
  return descriptors > others ? descriptors - others : 0;
}

std::size_t LingerCapacity() {
  rlimit limit{};
  std::size_t descriptors = MaxLingering + ConnectionSlots + DescriptorReserve;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    descriptors = static_cast<std::size_t>(limit.rlim_cur);
  }
  const std::size_t taken = ConnectionSlots + WaitingReserve + DescriptorReserve;
  const std::size_t room = descriptors > taken ? descriptors - taken : 0;
  return std::clamp<std::size_t>(room, 16, MaxLingering);
}

// Connections of every kind may take all descriptors but the server's own.
std::size_t ConnectionBudget() {
  const std::size_t descriptors = DescriptorLimit();
  return descriptors > 2 * DescriptorReserve ? descriptors - DescriptorReserve : DescriptorReserve;
}

// Dotted by hand: the library's formatting goes through printf.
std::string DottedQuad(const unsigned char* bytes) {
  std::string dotted = std::to_string(bytes[0]);
  for (int i = 1; i < 4; ++i) dotted.append(".").append(std::to_string(bytes[i]));
  return dotted;
}

std::string FirstExternalIPv4() {
  uv_interface_address_t* interfaces = nullptr;
  int count = 0;
  std::string found = "127.0.0.1";
  if (uv_interface_addresses(&interfaces, &count) != 0) return found;
  for (int i = 0; i < count; ++i) {
    const uv_interface_address_t& entry = interfaces[i];
    if (entry.is_internal || entry.address.address4.sin_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    uv_ip4_name(&entry.address.address4, text, sizeof(text));
    found = text;
    break;
  }
  uv_free_interface_addresses(interfaces, count);
  return found;
}

std::string MachineHostName() {
  char name[UV_MAXHOSTNAMESIZE] = {};
  size_t size = sizeof(name);
  if (uv_os_gethostname(name, &size) != 0) return "localhost";
  return name;
}

}  // namespace

// The peer's address in CanonicalAddress form: an IPv4 client of a socket
// that takes both families comes as an IPv4-mapped IPv6 address, and is
// known by its IPv4 address like any other IPv4 client.
std::string PeerAddress(const uv_tcp_t* handle) {
  sockaddr_storage address{};
  int length = sizeof(address);
  if (uv_tcp_getpeername(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  if (address.ss_family == AF_INET) {
    return DottedQuad(reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr));
  }
  if (address.ss_family != AF_INET6) return {};
  const in6_addr& six = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&six)) return DottedQuad(&six.s6_addr[12]);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &six, text, sizeof(text));
  return text;
}


namespace {

// Follows the input across reads until the empty line that ends a header
// section has gone by.
void NoteHeaderEnd(int& matched, std::string_view data) {
  constexpr std::string_view HeaderEnd = "\r\n\r\n";
  for (std::size_t i = 0; i < data.size() && matched < 4; ++i) {
    if (data[i] == HeaderEnd[static_cast<std::size_t>(matched)]) {
      ++matched;
    } else {
      matched = data[i] == '\r' ? 1 : 0;
    }
  }
}

}  // namespace

UvSockets::UvSockets(uv_loop_t* loop) : loop_(loop) {
  uv_idle_init(loop_, &idle_);
  idle_.data = this;
  uv_check_init(loop_, &turnEnd_);
  turnEnd_.data = this;
  uv_prepare_init(loop_, &turnStart_);
  turnStart_.data = this;
  uv_timer_init(loop_, &sweep_);
  sweep_.data = this;
  uv_timer_start(&sweep_, OnSweep, SweepIntervalMs, SweepIntervalMs);
  uv_unref(reinterpret_cast<uv_handle_t*>(&sweep_));
  lingerCapacity_ = LingerCapacity();
  connectionBudget_ = ConnectionBudget();
  streamCapacity_ = StreamCapacity();
  hostName_ = MachineHostName();
  localAddress_ = FirstExternalIPv4();
}

UvSockets::~UvSockets() = default;

void UvSockets::Defer(std::function<void()> work) {
  deferred_.push_back(std::move(work));
  uv_idle_start(&idle_, OnIdle);
}

UvSockets::Connection* UvSockets::At(int slot) const {
  if (slot < 1 || slot >= ConnectionSlots) return nullptr;
  return slots_[slot];
}

int UvSockets::State(int slot) {
  if (slot == 0) return listening_ ? StateListening : StateClosed;
  const Connection* connection = At(slot);
  return connection ? connection->state : StateClosed;
}

// Looked up when first asked for: most answers never need it.
std::string UvSockets::RemoteAddress(int slot) {
  Connection* connection = At(slot);
  if (connection == nullptr) return {};
  if (!connection->remoteAddressKnown) {
    connection->remoteAddress = PeerAddress(&connection->handle);
    connection->remoteAddressKnown = true;
  }
  return connection->remoteAddress;
}

// Never a blocking name lookup on the loop: the numeric address stands in.
std::string UvSockets::RemoteHostName(int slot) { return RemoteAddress(slot); }

std::string UvSockets::LocalHostName() { return hostName_; }

std::string UvSockets::LocalAddress() { return localAddress_; }

// Links name the one address listened on, when there is one: behind a
// chosen address the machine's first address may not answer at all.
void UvSockets::SetLocalAddresses(std::vector<std::string> addresses) {
  addresses_ = std::move(addresses);
  const bool everyAddress = std::any_of(addresses_.begin(), addresses_.end(), [](const std::string& a) {
    return a == "0.0.0.0" || a == "::";
  });
  if (!everyAddress && !addresses_.empty()) localAddress_ = LinkHost(addresses_.front());
}

// Either every address listens or none does, and the failure names the
// address that could not.
void UvSockets::Listen() {
  if (listening_) return;
  CloseListener();
  for (const std::string& address : addresses_) {
    try {
      ListenOn(address);
    } catch (const Failure&) {
      CloseListener();
      throw;
    }
  }
  listening_ = true;
}

void UvSockets::ListenOn(const std::string& address) {
  auto* listener = new Listener;
  listener->owner = this;
  uv_tcp_init(loop_, &listener->handle);
  listener->handle.data = listener;
  listeners_.push_back(listener);
  sockaddr_storage bound{};
  const bool six = address.find(':') != std::string::npos;
  int result = six ? uv_ip6_addr(address.c_str(), port_, reinterpret_cast<sockaddr_in6*>(&bound))
                   : uv_ip4_addr(address.c_str(), port_, reinterpret_cast<sockaddr_in*>(&bound));
  // Without UV_TCP_IPV6ONLY, "::" takes IPv4 clients too.
  if (result == 0) result = uv_tcp_bind(&listener->handle, reinterpret_cast<const sockaddr*>(&bound), 0);
  if (result == 0) {
    result = uv_listen(reinterpret_cast<uv_stream_t*>(&listener->handle), ListenBacklog, OnConnection);
  }
  if (result != 0) {
    const std::string where = address == "0.0.0.0" ? "" : LinkHost(address) + " ";
    throw Failure("cannot listen on " + where + "port " + std::to_string(port_) + ": " +
                  uv_strerror(result));
  }
}

void UvSockets::CloseListener() {
  listening_ = false;
  while (!gathering_.empty()) Destroy(gathering_.front());
  while (!whole_.empty()) Destroy(whole_.front());
  for (Listener* listener : listeners_) {
    uv_close(reinterpret_cast<uv_handle_t*>(&listener->handle),
             [](uv_handle_t* handle) { delete static_cast<Listener*>(handle->data); });
  }
  listeners_.clear();
}

bool UvSockets::RequestPending() const {
  return std::any_of(listeners_.begin(), listeners_.end(),
                     [](const Listener* listener) { return listener->pending; });
}

void UvSockets::OnConnection(uv_stream_t* stream, int status) {
  auto* listener = static_cast<Listener*>(stream->data);
  UvSockets* self = listener->owner;
  if (self->server_ == nullptr) return;
  if (status == UV_EMFILE || status == UV_ENFILE) {
    // Out of descriptors: the listener is sound; make room for what follows.
    for (std::size_t i = 0; i < DescriptorReserve && self->MakeRoom(); ++i) {
    }
    return;
  }
  if (status < 0) {
    SocketError(*self->server_, 0);
    return;
  }
  listener->pending = true;
  self->ServePendingRequest();
}

void UvSockets::OnAlloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  auto* self = static_cast<Connection*>(handle->data)->owner;
  // Each arrival is handed on before the next read, so one buffer serves all.
  *buf = uv_buf_init(self->readBuffer_, sizeof(self->readBuffer_));
}

void UvSockets::OnRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  auto* connection = static_cast<Connection*>(stream->data);
  UvSockets* self = connection->owner;
  if (nread > 0) {
    connection->drained = static_cast<std::size_t>(nread) < sizeof(self->readBuffer_);
    NoteHeaderEnd(connection->headerEndMatched, std::string_view(buf->base, static_cast<std::size_t>(nread)));
  }
  if (connection->waiting) {
    self->GatherWhileWaiting(connection, nread, buf);
    return;
  }
  if (connection->stream != 0) {  // a stream reads only to learn its reader has gone
    if (nread < 0) {
      const std::uint64_t stream = connection->stream;
      self->streams_.erase(stream);
      self->Destroy(connection);
      if (self->server_ != nullptr && !connection->finishHeld) {
        ListenerStreamClosed(*self->server_, stream);
      }
    }
    return;
  }
  if (connection->slot < 0) {  // lingering after its slot was closed
    if (nread < 0) {
      connection->peerClosed = true;
      if (connection->shutdownDone || nread != UV_EOF) self->Destroy(connection);
    }
    return;
  }
  const int slot = connection->slot;
  if (nread > 0) {
    self->EndTurnIfHoldingMuch();
    if (self->At(slot) != connection) return;
    DataArrival(*self->server_, slot, std::string_view(buf->base, static_cast<size_t>(nread)));
    // The handler has ended: what it raised (an answer's completion) follows now.
    self->RunDeferredWork();
  } else if (nread == UV_EOF) {
    connection->peerClosed = true;
    connection->state = StateClosing;
    PeerClosed(*self->server_, slot);
  } else if (nread < 0) {
    connection->state = StateError;
    SocketError(*self->server_, slot);
  }
}

// Most answers go to the system at once and whole; their completion is
// raised as soon as the handler that sent has run to its end, so the
// connection closes right behind its answer. Only what the system cannot
// take yet is queued.
void UvSockets::Send(int slot, std::string text) {
  Connection* connection = At(slot);
  if (connection == nullptr) return;
  auto* stream = reinterpret_cast<uv_stream_t*>(&connection->handle);
  connection->answered = true;
  if (holding_) {
    connection->completionDue = true;  // sending, as far as the core can tell
    heldBytes_ += text.size();
    held_.push_back({HeldOutput::Kind::Send, slot, connection->serial, 0, std::move(text)});
    return;
  }
  std::size_t sent = 0;
  if (connection->writes == 0 && !connection->completionDue) {
    uv_buf_t whole = uv_buf_init(text.data(), static_cast<unsigned>(text.size()));
    const int tried = uv_try_write(stream, &whole, 1);
    if (tried < 0 && tried != UV_EAGAIN) {
      FailSend(connection, slot);
      return;
    }
    if (tried > 0) sent = static_cast<std::size_t>(tried);
  }
  if (sent == text.size()) {
    connection->completionDue = true;
    Defer([this, serial = connection->serial, slot] {
      Connection* sender = At(slot);
      if (sender == nullptr || sender->serial != serial) return;
      sender->completionDue = false;
      if (sender->writes == 0) SendComplete(*server_, slot);
    });
    return;
  }
  auto* write = new PendingWrite{{}, std::move(text), connection};
  write->request.data = write;
  ++connection->writes;
  uv_buf_t rest = uv_buf_init(write->data.data() + sent, static_cast<unsigned>(write->data.size() - sent));
  if (uv_write(&write->request, stream, &rest, 1, OnWrite) != 0) {
    delete write;
    --connection->writes;
    FailSend(connection, slot);
  }
}

// The error event is raised once the handler that sent has ended.
void UvSockets::FailSend(Connection* connection, int slot) {
  connection->state = StateError;
  Defer([this, serial = connection->serial, slot] {
    const Connection* sender = At(slot);
    if (sender != nullptr && sender->serial == serial) SocketError(*server_, slot);
  });
}

void UvSockets::OnWrite(uv_write_t* request, int status) {
  auto* write = static_cast<PendingWrite*>(request->data);
  Connection* connection = write->connection;
  if (write->streamBytes > 0) {
    connection->queued -= write->streamBytes;
    delete write;
    --connection->writes;
    if (status < 0 && !connection->closing) connection->owner->CutOffStream(connection);
    return;
  }
  delete write;
  --connection->writes;
  UvSockets* self = connection->owner;
  const int slot = connection->slot;
  if (slot < 0 || self->server_ == nullptr) return;
  if (status == 0) {
    SendComplete(*self->server_, slot);
  } else {
    connection->state = StateError;
    SocketError(*self->server_, slot);
  }
}

bool UvSockets::Answered(int slot) {
  const Connection* connection = At(slot);
  return connection != nullptr && connection->answered;
}

bool UvSockets::Sending(int slot) {
  const Connection* connection = At(slot);
  return connection != nullptr && (connection->writes > 0 || connection->completionDue);
}

void UvSockets::Close(int slot) {
  if (slot == 0) {
    CloseListener();
    return;
  }
  Connection* connection = At(slot);
  if (connection == nullptr) return;
  slots_[slot] = nullptr;
  Detach(connection);
  // A whole request waiting for a free slot can now be taken.
  if (!whole_.empty() || RequestPending()) uv_idle_start(&idle_, OnIdle);
}

void UvSockets::Detach(Connection* connection) {
  connection->slot = -1;
  // With the answer handed to the system and nothing left unread, closing at
  // once loses nothing: the system still delivers the answer and ends the
  // connection in order. Only otherwise is it worth waiting for the peer.
  // Reading never pauses while a slot is open, so what the peer sent is read
  // as it comes; only a read that filled the buffer may have left some, and
  // a header section not yet ended has more to come. A connection closed
  // unanswered has no answer to lose.
  const bool nothingMoreComing = connection->drained && connection->headerEndMatched == 4;
  if (connection->writes == 0 && (!connection->answered || nothingMoreComing)) {
    Destroy(connection);
    return;
  }
  Linger(connection);
  // The shutdown waits for the queued answer, then ends our side.
  connection->shutdown.data = connection;
  if (uv_shutdown(&connection->shutdown, reinterpret_cast<uv_stream_t*>(&connection->handle),
                  OnShutdown) != 0) {
    Destroy(connection);
  }
}

void UvSockets::OnShutdown(uv_shutdown_t* request, int status) {
  auto* connection = static_cast<Connection*>(request->data);
  connection->shutdownDone = true;
  if (status == UV_ECANCELED) return;  // already closing
  if (status < 0 || connection->peerClosed) connection->owner->Destroy(connection);
}

// A full lingering set ends its oldest member rather than growing.
void UvSockets::Linger(Connection* connection) {
  if (lingering_.size() >= lingerCapacity_) EndOldestLingering(lingering_.size() - lingerCapacity_ + 1);
  connection->lingerSince = uv_now(loop_);
  connection->lingerAt = lingering_.insert(lingering_.end(), connection);
  connection->lingering = true;
}

void UvSockets::EndOldestLingering(std::size_t count) {
  while (count-- > 0 && !lingering_.empty()) Destroy(lingering_.front());
}

void UvSockets::Destroy(Connection* connection) {
  if (connection->closing) return;
  connection->closing = true;
  --open_;
  StopWaiting(connection);
  if (connection->lingering) lingering_.erase(connection->lingerAt);
  connection->lingering = false;
  uv_close(reinterpret_cast<uv_handle_t*>(&connection->handle),
           [](uv_handle_t* handle) { delete static_cast<Connection*>(handle->data); });
}

void UvSockets::OnSweep(uv_timer_t* timer) {
  auto* self = static_cast<UvSockets*>(timer->data);
  const std::uint64_t now = uv_now(self->loop_);
  // A connection waits outside the slots no longer than one may hold a slot.
  std::int64_t waitedTooLong = 0;
  while (!self->gathering_.empty() && now - self->gathering_.front()->acceptedMs > WaitLimitMs) {
    self->Destroy(self->gathering_.front());
    ++waitedTooLong;
  }
  for (auto it = self->whole_.begin(); it != self->whole_.end();) {
    Connection* connection = *it++;
    if (now - connection->acceptedMs > WaitLimitMs) {
      self->Destroy(connection);
      ++waitedTooLong;
    }
  }
  if (self->server_ != nullptr) self->server_->state.DroppedWaitTimeout += waitedTooLong;
  std::erase_if(self->refusalAnswers_,
                [now](const auto& entry) { return now - entry.second.since >= RefusalWindowMs; });
  if (self->RequestPending() || !self->whole_.empty()) self->ServePendingRequest();
  while (!self->lingering_.empty() && now - self->lingering_.front()->lingerSince > LingerLimitMs) {
    self->Destroy(self->lingering_.front());
  }
}

void UvSockets::OnIdle(uv_idle_t* idle) { static_cast<UvSockets*>(idle->data)->RunDeferred(); }

void UvSockets::RunDeferred() {
  uv_idle_stop(&idle_);
  RunDeferredWork();
  ServePendingRequest();
  if (!deferred_.empty()) uv_idle_start(&idle_, OnIdle);
}

void UvSockets::RunDeferredWork() {
  std::vector<std::function<void()>> work;
  work.swap(deferred_);
  for (auto& step : work) step();
}

void UvSockets::Shutdown() {
  server_ = nullptr;
  for (auto& [stream, connection] : streams_) Destroy(connection);
  streams_.clear();
  CloseListener();
  for (Connection*& connection : slots_) {
    if (connection != nullptr) Destroy(connection);
    connection = nullptr;
  }
  while (!lingering_.empty()) Destroy(lingering_.front());
  deferred_.clear();
  held_.clear();
  holding_ = false;
  turnEndDue_ = false;
  uv_close(reinterpret_cast<uv_handle_t*>(&turnEnd_), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&turnStart_), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&idle_), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&sweep_), nullptr);
}

}  // namespace gabbleton
