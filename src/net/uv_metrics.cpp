#include "net/uv_metrics.h"

#include <sys/resource.h>

#include <algorithm>
#include <string_view>

#include <utility>

#include "common/text_forms.h"
#include "net/address_text.h"

namespace gabbleton {

namespace {

// A monitoring system opens one connection per scrape and sends its request
// at once. Room for many more lets a health check in beside a crowd that
// connects and says nothing; a sixteenth of the descriptors at most, so the
// crowd never takes the visitors' share.
constexpr std::size_t MinClients = 16;
constexpr std::size_t MaxClients = 1024;
constexpr std::size_t MaxRequestBytes = 8192;
// A request not whole by then is not a monitoring system's.
constexpr std::uint64_t RequestTimeLimitMs = 2000;
// For the answer to go out and the peer to close.
constexpr std::uint64_t AnswerTimeLimitMs = 5000;
// Connections arriving while the loop is busy wait in the system's queue;
// one too short drops them, and their senders try again only a second later.
constexpr int ListenBacklog = 511;

std::size_t ClientCapacity() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return MaxClients;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 16, MinClients, MaxClients);
}

}  // namespace

// One connection: its request as it arrives, then its answer on its way.
struct UvMetrics::Client {
  uv_tcp_t handle;
  uv_timer_t timer;
  uv_write_t write;
  uv_shutdown_t shutdown;
  UvMetrics* owner = nullptr;
  std::list<Client*>::iterator at;
  std::string request;
  std::string answer;
  bool answered = false;
  bool closing = false;
  int handlesOpen = 2;  // the connection and its timer; freed once both are closed
};

UvMetrics::UvMetrics(uv_loop_t* loop, MetricsAnswerer answer)
    : loop_(loop), answer_(std::move(answer)), capacity_(ClientCapacity()) {}

UvMetrics::~UvMetrics() = default;

void UvMetrics::Open(const std::string& address, int port) {
  sockaddr_storage bound{};
  const bool six = address.find(':') != std::string::npos;
  int result = six ? uv_ip6_addr(address.c_str(), port, reinterpret_cast<sockaddr_in6*>(&bound))
                   : uv_ip4_addr(address.c_str(), port, reinterpret_cast<sockaddr_in*>(&bound));
  listener_ = new uv_tcp_t;
  uv_tcp_init(loop_, listener_);
  listener_->data = this;
  if (result == 0) result = uv_tcp_bind(listener_, reinterpret_cast<const sockaddr*>(&bound), 0);
  if (result == 0) result = uv_listen(reinterpret_cast<uv_stream_t*>(listener_), ListenBacklog, OnConnection);
  if (result != 0) {
    Close();
    throw Failure("cannot listen for metrics on " + LinkHost(address) + " port " +
                  std::to_string(port) + ": " + uv_strerror(result));
  }
}

void UvMetrics::Close() {
  if (listener_ != nullptr) {
    uv_close(reinterpret_cast<uv_handle_t*>(listener_),
             [](uv_handle_t* handle) { delete reinterpret_cast<uv_tcp_t*>(handle); });
    listener_ = nullptr;
  }
  while (!clients_.empty()) End(clients_.front());
}

// A newcomer is always taken: at the bound, the connection that has waited
// longest for its request makes room, so a crowd of silent connections only
// ever pushes out its own.
void UvMetrics::OnConnection(uv_stream_t* listener, int status) {
  auto* self = static_cast<UvMetrics*>(listener->data);
  if (status < 0) return;
  while (self->clients_.size() >= self->capacity_ && self->MakeRoom()) {
  }
  auto* client = new Client;
  client->owner = self;
  client->at = self->clients_.insert(self->clients_.end(), client);
  uv_tcp_init(self->loop_, &client->handle);
  client->handle.data = client;
  uv_timer_init(self->loop_, &client->timer);
  client->timer.data = client;
  auto* stream = reinterpret_cast<uv_stream_t*>(&client->handle);
  if (uv_accept(listener, stream) != 0 || uv_read_start(stream, OnAlloc, OnRead) != 0) {
    self->End(client);
    return;
  }
  uv_timer_start(&client->timer, OnTimeout, RequestTimeLimitMs, 0);
}

bool UvMetrics::MakeRoom() {
  if (clients_.empty()) return false;
  const auto waiting = std::find_if(clients_.begin(), clients_.end(),
                                    [](const Client* client) { return !client->answered; });
  End(waiting != clients_.end() ? *waiting : clients_.front());
  return true;
}

void UvMetrics::OnAlloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  UvMetrics* self = static_cast<Client*>(handle->data)->owner;
  *buf = uv_buf_init(self->readBuffer_, sizeof(self->readBuffer_));
}

// The request is read up to the end of its header section; what follows it
// is read and let go, so the close never resets the answer away.
void UvMetrics::OnRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  auto* client = static_cast<Client*>(stream->data);
  UvMetrics* self = client->owner;
  if (nread < 0) {
    if (!client->answered || nread != UV_EOF) self->End(client);
    return;
  }
  if (client->answered) return;
  client->request.append(buf->base, static_cast<std::size_t>(nread));
  const bool headerEnded = client->request.find("\r\n\r\n") != std::string::npos ||
                           client->request.find("\n\n") != std::string::npos;
  if (headerEnded) {
    self->Answer(client);
  } else if (client->request.size() > MaxRequestBytes) {
    self->End(client);
  }
}

void UvMetrics::Answer(Client* client) {
  client->answered = true;
  uv_timer_start(&client->timer, OnTimeout, AnswerTimeLimitMs, 0);
  client->answer = answer_(client->request);
  client->request.clear();
  client->write.data = client;
  uv_buf_t whole = uv_buf_init(client->answer.data(), static_cast<unsigned>(client->answer.size()));
  if (uv_write(&client->write, reinterpret_cast<uv_stream_t*>(&client->handle), &whole, 1, OnWrite) != 0) {
    End(client);
  }
}

// Once the answer is out, our side ends; the peer's close (or the time
// limit) ends the connection.
void UvMetrics::OnWrite(uv_write_t* request, int status) {
  auto* client = static_cast<Client*>(request->data);
  if (client->closing) return;
  client->shutdown.data = client;
  if (status < 0 || uv_shutdown(&client->shutdown, reinterpret_cast<uv_stream_t*>(&client->handle),
                                OnShutdown) != 0) {
    client->owner->End(client);
  }
}

void UvMetrics::OnShutdown(uv_shutdown_t* request, int) {
  auto* client = static_cast<Client*>(request->data);
  client->owner->End(client);
}

void UvMetrics::OnTimeout(uv_timer_t* timer) {
  auto* client = static_cast<Client*>(timer->data);
  client->owner->End(client);
}

void UvMetrics::End(Client* client) {
  if (client->closing) return;
  client->closing = true;
  clients_.erase(client->at);
  const auto closed = [](uv_handle_t* handle) {
    auto* done = static_cast<Client*>(handle->data);
    if (--done->handlesOpen == 0) delete done;
  };
  uv_close(reinterpret_cast<uv_handle_t*>(&client->handle), closed);
  uv_close(reinterpret_cast<uv_handle_t*>(&client->timer), closed);
}

}  // namespace gabbleton
