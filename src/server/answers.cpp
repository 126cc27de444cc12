#include "server/answers.h"

#include <cstdint>
#include <utility>

namespace gabbleton {

std::string StatusHeaderPrefix(const Server& server, std::string_view statusLines) {
  const std::string& usual = server.state.HttpHeaderPrefix;
  const std::size_t statusEnd = usual.find(CrLf);
  std::string prefix(statusLines);
  if (statusEnd != std::string::npos) prefix.append(usual, statusEnd + CrLf.size());
  return prefix;
}

std::string FramedResponseStart(std::string_view prefix, std::size_t bodyLength) {
  constexpr std::string_view LengthHeader = "Content-Length:";
  const std::string length = NumberText(static_cast<std::int64_t>(bodyLength));
  std::string framed;
  framed.reserve(prefix.size() + LengthHeader.size() + length.size() + 2 * CrLf.size() +
                 bodyLength);
  framed.append(prefix).append(LengthHeader).append(length);
  framed.append(CrLf).append(CrLf);
  return framed;
}

std::string FramedResponse(std::string_view prefix, std::string_view body) {
  std::string framed = FramedResponseStart(prefix, body.size());
  framed.append(body);
  return framed;
}

void SendResponse(Server& server, std::string text, int slot) {
  const auto length = text.size();
  if (server.sockets.State(slot) == StateConnected) server.sockets.Send(slot, std::move(text));
  CountSent(server, length);
}

void CountSent(Server& server, std::size_t length) {
  server.state.TotalBytesSent += static_cast<double>(length);
  server.state.IntervalBytesSent += static_cast<std::int64_t>(length);
}

}  // namespace gabbleton
