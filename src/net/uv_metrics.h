// The metrics listener on libuv (MetricsAddress): a port of its own for
// monitoring, apart from the visitors' port, slots, statistics and logs. One
// request per connection, answered and closed. A crowd of silent or slow
// connections cannot keep a health check out: each has two seconds to send
// its whole request, and when they fill the listener's share of descriptors
// the oldest still unfinished makes room for a newcomer.
#pragma once

#include <uv.h>

#include <cstddef>
#include <functional>
#include <list>
#include <string>

namespace gabbleton {

// The answer to one whole request: what the room above makes of it (the
// metrics text, the health check), so the listener names nothing it reports.
using MetricsAnswerer = std::function<std::string(const std::string& request)>;

class UvMetrics {
 public:
  UvMetrics(uv_loop_t* loop, MetricsAnswerer answer);
  ~UvMetrics();
  UvMetrics(const UvMetrics&) = delete;
  UvMetrics& operator=(const UvMetrics&) = delete;

  // Listens on the address (CanonicalAddress form) and port; throws Failure
  // when that cannot be listened on.
  void Open(const std::string& address, int port);
  // Closes the listener and every connection.
  void Close();

 private:
  struct Client;

  static void OnConnection(uv_stream_t* listener, int status);
  static void OnAlloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
  static void OnRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
  static void OnWrite(uv_write_t* request, int status);
  static void OnShutdown(uv_shutdown_t* request, int status);
  static void OnTimeout(uv_timer_t* timer);

  void Answer(Client* client);
  void End(Client* client);
  // Ends the connection that has waited longest without a whole request,
  // or failing that the oldest; false when there is none.
  bool MakeRoom();

  uv_loop_t* loop_;
  MetricsAnswerer answer_;
  uv_tcp_t* listener_ = nullptr;
  std::list<Client*> clients_;  // in the order they were accepted
  std::size_t capacity_;
  char readBuffer_[4096];
};

}  // namespace gabbleton
