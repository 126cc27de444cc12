#include "conversation/session_keys.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>

#include "common/text_forms.h"

namespace gabbleton {

std::string NewSessionKey() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  // A small read from the kernel's pool comes whole unless a signal breaks in.
  for (int attempt = 0; attempt < 8 && filled < bytes.size(); ++attempt) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
    else if (got < 0 && errno != EINTR) break;
  }
  if (filled < bytes.size()) throw Failure("no random bytes for a session key");
  constexpr std::string_view Hex = "0123456789abcdef";
  std::string key;
  key.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    key.push_back(Hex[byte >> 4]);
    key.push_back(Hex[byte & 15]);
  }
  return key;
}

bool KeysMatch(std::string_view held, std::string_view sent) {
  if (held.empty() || held.size() != sent.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < held.size(); ++i) {
    difference |= static_cast<unsigned char>(held[i] ^ sent[i]);
  }
  return difference == 0;
}

}  // namespace gabbleton
