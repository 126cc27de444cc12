#include "net/visitor_address.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "net/address_text.h"
#include "net/trusted_proxy.h"

namespace gabbleton {

namespace {

constexpr std::string_view HeaderName = "x-forwarded-for:";

bool IsLineBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsLineBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsLineBlank(text.back())) text.remove_suffix(1);
  return text;
}

// `prefix` is in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char lower, char c) {
           return std::tolower(static_cast<unsigned char>(c)) == lower;
         });
}

// The forwarded address the slot's request carries, when its peer is trusted.
std::optional<std::string> TrustedForwardedAddress(Server& server, int slot) {
  if (slot < 1 || slot >= ConnectionSlots) return std::nullopt;
  if (server.settings.TrustedProxy.empty()) return std::nullopt;
  if (!IsTrustedProxy(server.settings, server.sockets.RemoteAddress(slot))) return std::nullopt;
  std::string address = ForwardedAddress(server.state.RequestBuffer[static_cast<std::size_t>(slot)]);
  if (address.empty()) return std::nullopt;
  return address;
}

}  // namespace

std::string ForwardedAddress(std::string_view request) {
  const auto headersEnd = request.find("\r\n\r\n");
  const std::string_view headers = request.substr(0, headersEnd);
  // Several header lines form one list, in order: the last line holds the
  // last entry.
  std::string_view value;
  bool found = false;
  std::size_t lineStart = headers.find("\r\n");
  while (lineStart != std::string_view::npos) {
    lineStart += 2;
    const auto lineEnd = headers.find("\r\n", lineStart);
    const std::string_view line = headers.substr(lineStart, lineEnd - lineStart);
    if (StartsWithNoCase(line, HeaderName)) {
      value = line.substr(HeaderName.size());
      found = true;
    }
    lineStart = lineEnd;
  }
  if (!found) return {};
  const auto comma = value.rfind(',');
  const std::string_view last =
      TrimBlanks(comma == std::string_view::npos ? value : value.substr(comma + 1));
  // An address and nothing else: it ends up in pages and logs, so a header
  // that carries anything more is not believed. Kept in the form a peer's
  // address has, so bans and limits see one visitor whatever the proxy wrote.
  return CanonicalAddress(last).value_or(std::string());
}

std::string VisitorAddress(Server& server, int slot) {
  if (auto forwarded = TrustedForwardedAddress(server, slot)) return *forwarded;
  return server.sockets.RemoteAddress(slot);
}

std::string VisitorHostName(Server& server, int slot) {
  if (auto forwarded = TrustedForwardedAddress(server, slot)) return *forwarded;
  return server.sockets.RemoteHostName(slot);
}

}  // namespace gabbleton
