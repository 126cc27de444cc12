// Connections taken out of the serving slots and kept open, written to as
// long as the core has something for their reader. The socket layer knows
// them only as numbered byte streams; what they carry (conversation mode's
// live frames) is the business of the floors above.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gabbleton {

class ByteStreams {
 public:
  virtual ~ByteStreams() = default;
  // Takes the connection of serving slot `slot` out of the slots and keeps
  // it open as a stream, `head` written first; the slot is free at once, as
  // if answered. Gives the stream's number, 0 when it cannot be kept.
  virtual std::uint64_t Open(int slot, std::string head) = 0;
  // Writes to an open stream. A reader that has left more than a bounded
  // amount unread is closed; ListenerStreamClosed (net/socket_events.h)
  // follows once the running handler has ended, as it does when the reader
  // goes away.
  virtual void Write(std::uint64_t stream, std::string_view text) = 0;
  // Writes a stream its last text and ends it once that has gone out (or
  // at once, when its reader has left too much unread); no event follows.
  virtual void Finish(std::uint64_t stream, std::string_view last) = 0;
  // Ends a stream; no event follows.
  virtual void Close(std::uint64_t stream) = 0;
};

}  // namespace gabbleton
