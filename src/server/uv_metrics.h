// The metrics listener on libuv (MetricsAddress): a port of its own for
// monitoring, apart from the visitors' port, slots, statistics and logs. One
// request per connection, answered and closed; a few connections at most,
// each bounded in size and time.
#pragma once

#include <uv.h>

#include <cstddef>
#include <list>
#include <string>

#include "server/server.h"
#include "server/uv_sockets.h"

namespace gabbleton {

class UvMetrics {
 public:
  UvMetrics(uv_loop_t* loop, Server& server, UvSockets& sockets);
  ~UvMetrics();
  UvMetrics(const UvMetrics&) = delete;
  UvMetrics& operator=(const UvMetrics&) = delete;

  // Listens where the setting says; throws Failure when it names no address
  // and port, or when that cannot be listened on.
  void Open(const std::string& setting);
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

  uv_loop_t* loop_;
  Server& server_;
  UvSockets& sockets_;
  uv_tcp_t* listener_ = nullptr;
  std::list<Client*> clients_;
  char readBuffer_[4096];
};

}  // namespace gabbleton
