// Answering a serving slot: framing an answer, sending it, counting what goes
// out. Every room that answers a request uses these, so they sit with the
// records, below the pages, forums and conversation that call them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "server/server.h"

namespace gabbleton {

// The usual header lines under other status lines (each ended by CrLf).
std::string StatusHeaderPrefix(const Server& server, std::string_view statusLines);

// Header prefix, "Content-Length:", the body's length as NumberText, an
// empty line, the body.
std::string FramedResponse(std::string_view prefix, std::string_view body);

// The same framing for a body of the given length that is still to be
// written: the buffer holds room for the body, which is appended to it.
std::string FramedResponseStart(std::string_view prefix, std::size_t bodyLength);

// Sends an answer on a connected slot and counts its characters whether or
// not it could be sent.
void SendResponse(Server& server, std::string text, int slot);
// Counts characters put on the wire some other way (a stream's lines, an
// answer that ends a stream) in the statistics, as SendResponse does.
void CountSent(Server& server, std::size_t length);

}  // namespace gabbleton
