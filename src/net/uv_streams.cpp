// Conversation mode's streams on the socket layer: a connection taken out of
// the serving slots and kept open, written each time its forum stores a
// message, cut off when its reader falls too far behind.
#include "net/socket_events.h"
#include "net/uv_connection.h"
#include "net/uv_sockets.h"

namespace gabbleton {

std::uint64_t UvSockets::Open(int slot, std::string head) {
  Connection* connection = At(slot);
  if (connection == nullptr || connection->peerClosed || streams_.size() >= streamCapacity_) {
    return 0;
  }
  slots_[slot] = nullptr;
  connection->slot = -1;
  connection->stream = ++streamsOpened_;
  streams_[connection->stream] = connection;
  int sendBuffer = StreamSendBuffer;
  uv_send_buffer_size(reinterpret_cast<uv_handle_t*>(&connection->handle), &sendBuffer);
  connection->unreadBound = StreamBound + head.size();
  Write(connection->stream, head);
  // The slot is free: a whole request waiting for one can take it.
  if (!whole_.empty() || RequestPending()) uv_idle_start(&idle_, OnIdle);
  return connection->stream;
}

// What the reader takes at once goes straight to the system; the rest waits
// in a queue of bounded length, past which the reader is cut off.
void UvSockets::Write(std::uint64_t stream, std::string_view text) {
  if (holding_) {
    if (streams_.contains(stream)) {
      heldBytes_ += text.size();
      held_.push_back({HeldOutput::Kind::Write, 0, 0, stream, std::string(text)});
    }
    return;
  }
  WriteNow(stream, text);
}

void UvSockets::WriteNow(std::uint64_t stream, std::string_view text) {
  const auto found = streams_.find(stream);
  if (found == streams_.end()) return;
  Connection* connection = found->second;
  auto* handle = reinterpret_cast<uv_stream_t*>(&connection->handle);
  std::size_t sent = 0;
  if (connection->queued == 0) {
    uv_buf_t whole = uv_buf_init(const_cast<char*>(text.data()), static_cast<unsigned>(text.size()));
    const int tried = uv_try_write(handle, &whole, 1);
    if (tried < 0 && tried != UV_EAGAIN) {
      CutOffStream(connection);
      return;
    }
    if (tried > 0) sent = static_cast<std::size_t>(tried);
  }
  const std::size_t rest = text.size() - sent;
  if (rest == 0) return;
  if (connection->queued + rest > connection->unreadBound) {
    CutOffStream(connection);
    return;
  }
  auto* write = new PendingWrite{{}, std::string(text.substr(sent)), connection, rest};
  write->request.data = write;
  uv_buf_t buffer = uv_buf_init(write->data.data(), static_cast<unsigned>(write->data.size()));
  if (uv_write(&write->request, handle, &buffer, 1, OnWrite) != 0) {
    delete write;
    CutOffStream(connection);
    return;
  }
  ++connection->writes;
  connection->queued += rest;
}

void UvSockets::Finish(std::uint64_t stream, std::string_view last) {
  const auto held = streams_.find(stream);
  if (holding_ && held != streams_.end()) {
    held->second->finishHeld = true;
    heldBytes_ += last.size();
    held_.push_back({HeldOutput::Kind::Finish, 0, 0, stream, std::string(last)});
    return;
  }
  FinishNow(stream, last);
}

void UvSockets::FinishNow(std::uint64_t stream, std::string_view last) {
  WriteNow(stream, last);
  const auto found = streams_.find(stream);
  if (found == streams_.end()) return;  // cut off while writing it
  Connection* connection = found->second;
  streams_.erase(found);
  connection->answered = true;
  // Closed as an answered slot is: once what is queued has gone out.
  Detach(connection);
}

void UvSockets::Close(std::uint64_t stream) {
  const auto found = streams_.find(stream);
  if (found == streams_.end()) return;
  Connection* connection = found->second;
  streams_.erase(found);
  Destroy(connection);
}

// A stream that failed or whose reader fell too far behind is closed at
// once; the core hears of it once the running handler has ended.
void UvSockets::CutOffStream(Connection* connection) {
  const std::uint64_t stream = connection->stream;
  if (streams_.erase(stream) == 0) return;
  Destroy(connection);
  if (connection->finishHeld) return;  // the core has let it go already
  Defer([this, stream] {
    if (server_ != nullptr) ListenerStreamClosed(*server_, stream);
  });
}

}  // namespace gabbleton
