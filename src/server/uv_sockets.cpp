#include "server/uv_sockets.h"

#include <cstdint>
#include <string_view>

#include "server/connections.h"

namespace gabbleton {

namespace {

constexpr int ListenBacklog = 511;
constexpr std::uint64_t SweepIntervalMs = 5000;
// How long a closed connection may keep draining its peer's data before it
// is cut off.
constexpr std::uint64_t LingerLimitMs = 10000;

std::string PeerAddress(const uv_tcp_t* handle) {
  sockaddr_storage address{};
  int length = sizeof(address);
  if (uv_tcp_getpeername(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    uv_ip4_name(reinterpret_cast<const sockaddr_in*>(&address), text, sizeof(text));
  } else if (address.ss_family == AF_INET6) {
    uv_ip6_name(reinterpret_cast<const sockaddr_in6*>(&address), text, sizeof(text));
  }
  return text;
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

// One accepted connection. While attached, `slot` is its serving slot; once
// the slot is closed the connection lingers until its answer has gone out
// and the peer has closed, so unread input never turns into a reset that
// discards the answer.
struct UvSockets::Connection {
  uv_tcp_t handle;
  UvSockets* owner = nullptr;
  int slot = -1;
  int state = StateConnected;
  std::string remoteAddress;
  bool remoteAddressKnown = false;
  uv_shutdown_t shutdown;
  std::uint64_t lingerSince = 0;
  bool peerClosed = false;
  bool shutdownDone = false;
  bool closing = false;
};

struct UvSockets::Write {
  uv_write_t request;
  std::string data;
  Connection* connection;
};

UvSockets::UvSockets(uv_loop_t* loop) : loop_(loop) {
  uv_idle_init(loop_, &idle_);
  idle_.data = this;
  uv_timer_init(loop_, &sweep_);
  sweep_.data = this;
  uv_timer_start(&sweep_, OnSweep, SweepIntervalMs, SweepIntervalMs);
  uv_unref(reinterpret_cast<uv_handle_t*>(&sweep_));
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

void UvSockets::Listen() {
  if (listening_) return;
  CloseListener();
  listener_ = new uv_tcp_t;
  uv_tcp_init(loop_, listener_);
  listener_->data = this;
  sockaddr_in address{};
  uv_ip4_addr("0.0.0.0", port_, &address);
  int result = uv_tcp_bind(listener_, reinterpret_cast<const sockaddr*>(&address), 0);
  if (result == 0) {
    result = uv_listen(reinterpret_cast<uv_stream_t*>(listener_), ListenBacklog, OnConnection);
  }
  if (result != 0) {
    CloseListener();
    throw Failure("cannot listen on port " + std::to_string(port_) + ": " + uv_strerror(result));
  }
  listening_ = true;
}

void UvSockets::CloseListener() {
  listening_ = false;
  pendingRequest_ = false;
  if (listener_ == nullptr) return;
  uv_close(reinterpret_cast<uv_handle_t*>(listener_),
           [](uv_handle_t* handle) { delete reinterpret_cast<uv_tcp_t*>(handle); });
  listener_ = nullptr;
}

void UvSockets::OnConnection(uv_stream_t* listener, int status) {
  auto* self = static_cast<UvSockets*>(listener->data);
  if (self->server_ == nullptr) return;
  if (status < 0) {
    SocketError(*self->server_, 0);
    return;
  }
  self->pendingRequest_ = true;
  self->ServePendingRequest();
}

void UvSockets::ServePendingRequest() {
  if (server_ == nullptr || !listening_ || !pendingRequest_) return;
  // Not taking it leaves it with libuv, which stops watching the listener
  // until it is taken.
  if (ConnectionRequest(*server_)) pendingRequest_ = false;
}

void UvSockets::Accept(int slot) {
  auto* connection = new Connection;
  connection->owner = this;
  uv_tcp_init(loop_, &connection->handle);
  connection->handle.data = connection;
  auto* stream = reinterpret_cast<uv_stream_t*>(&connection->handle);
  const int result = uv_accept(reinterpret_cast<uv_stream_t*>(listener_), stream);
  pendingRequest_ = false;
  if (result != 0) {
    Destroy(connection);
    throw Failure(std::string("accept failed: ") + uv_strerror(result));
  }
  connection->slot = slot;
  slots_[slot] = connection;
  uv_read_start(stream, OnAlloc, OnRead);
}

void UvSockets::Refuse() {
  auto* connection = new Connection;
  connection->owner = this;
  uv_tcp_init(loop_, &connection->handle);
  connection->handle.data = connection;
  uv_accept(reinterpret_cast<uv_stream_t*>(listener_),
            reinterpret_cast<uv_stream_t*>(&connection->handle));
  pendingRequest_ = false;
  Destroy(connection);
}

void UvSockets::OnAlloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  auto* self = static_cast<Connection*>(handle->data)->owner;
  // Each arrival is handed on before the next read, so one buffer serves all.
  *buf = uv_buf_init(self->readBuffer_, sizeof(self->readBuffer_));
}

void UvSockets::OnRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  auto* connection = static_cast<Connection*>(stream->data);
  UvSockets* self = connection->owner;
  if (connection->slot < 0) {  // lingering after its slot was closed
    if (nread < 0) {
      connection->peerClosed = true;
      if (connection->shutdownDone || nread != UV_EOF) self->Destroy(connection);
    }
    return;
  }
  const int slot = connection->slot;
  if (nread > 0) {
    DataArrival(*self->server_, slot, std::string_view(buf->base, static_cast<size_t>(nread)));
  } else if (nread == UV_EOF) {
    connection->peerClosed = true;
    connection->state = StateClosing;
    PeerClosed(*self->server_, slot);
  } else if (nread < 0) {
    connection->state = StateError;
    SocketError(*self->server_, slot);
  }
}

void UvSockets::Send(int slot, std::string text) {
  Connection* connection = At(slot);
  if (connection == nullptr) return;
  auto* write = new Write{{}, std::move(text), connection};
  write->request.data = write;
  uv_buf_t buf = uv_buf_init(write->data.data(), static_cast<unsigned>(write->data.size()));
  const int result = uv_write(&write->request, reinterpret_cast<uv_stream_t*>(&connection->handle),
                              &buf, 1, OnWrite);
  if (result != 0) {
    delete write;
    // The error event is raised once the handler that sent has ended.
    connection->state = StateError;
    Defer([this, connection, slot] {
      if (At(slot) == connection) SocketError(*server_, slot);
    });
  }
}

void UvSockets::OnWrite(uv_write_t* request, int status) {
  auto* write = static_cast<Write*>(request->data);
  Connection* connection = write->connection;
  delete write;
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

void UvSockets::Close(int slot) {
  if (slot == 0) {
    CloseListener();
    return;
  }
  Connection* connection = At(slot);
  if (connection == nullptr) return;
  slots_[slot] = nullptr;
  Detach(connection);
  // A connection request waiting for a free slot can now be taken.
  if (pendingRequest_) uv_idle_start(&idle_, OnIdle);
}

void UvSockets::Detach(Connection* connection) {
  connection->slot = -1;
  connection->lingerSince = uv_now(loop_);
  lingering_.insert(connection);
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

void UvSockets::Destroy(Connection* connection) {
  if (connection->closing) return;
  connection->closing = true;
  lingering_.erase(connection);
  uv_close(reinterpret_cast<uv_handle_t*>(&connection->handle),
           [](uv_handle_t* handle) { delete static_cast<Connection*>(handle->data); });
}

void UvSockets::OnSweep(uv_timer_t* timer) {
  auto* self = static_cast<UvSockets*>(timer->data);
  const std::uint64_t now = uv_now(self->loop_);
  std::vector<Connection*> expired;
  for (Connection* connection : self->lingering_) {
    if (now - connection->lingerSince > LingerLimitMs) expired.push_back(connection);
  }
  for (Connection* connection : expired) self->Destroy(connection);
}

void UvSockets::OnIdle(uv_idle_t* idle) { static_cast<UvSockets*>(idle->data)->RunDeferred(); }

void UvSockets::RunDeferred() {
  uv_idle_stop(&idle_);
  std::vector<std::function<void()>> work;
  work.swap(deferred_);
  for (auto& step : work) step();
  ServePendingRequest();
  if (!deferred_.empty()) uv_idle_start(&idle_, OnIdle);
}

void UvSockets::Shutdown() {
  server_ = nullptr;
  CloseListener();
  for (Connection*& connection : slots_) {
    if (connection != nullptr) Destroy(connection);
    connection = nullptr;
  }
  std::vector<Connection*> lingering(lingering_.begin(), lingering_.end());
  for (Connection* connection : lingering) Destroy(connection);
  deferred_.clear();
  uv_close(reinterpret_cast<uv_handle_t*>(&idle_), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&sweep_), nullptr);
}

}  // namespace gabbleton
