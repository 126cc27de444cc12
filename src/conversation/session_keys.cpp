#include "conversation/session_keys.h"

#include <sodium.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>

#include "common/text_forms.h"

namespace gabbleton {

namespace {

std::string HexText(const unsigned char* bytes, std::size_t count) {
  constexpr std::string_view Hex = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    text.push_back(Hex[bytes[i] >> 4]);
    text.push_back(Hex[bytes[i] & 15]);
  }
  return text;
}

}  // namespace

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
  return HexText(bytes.data(), bytes.size());
}

std::string KeyDigest(std::string_view key) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(key.data()), key.size());
  return HexText(digest.data(), digest.size());
}

std::string ListenKeyOf(std::string_view key) {
  std::string salted = "listen:";
  salted.append(key);
  return KeyDigest(salted).substr(0, 32);
}

bool KeysMatch(std::string_view held, std::string_view sent) {
  if (held.empty() || held.size() != sent.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < held.size(); ++i) {
    difference |= static_cast<unsigned char>(held[i] ^ sent[i]);
  }
  return difference == 0;
}

void GiveSessionKeys(Participant& participant) {
  participant.Key = NewSessionKey();
  participant.ListenKey = ListenKeyOf(participant.Key);
  participant.Id = KeyDigest(participant.Key);
  participant.ListenId = KeyDigest(participant.ListenKey);
}

bool ProvesKey(Participant& participant, std::string_view sent) {
  if (!participant.Key.empty()) return KeysMatch(participant.Key, sent);
  if (sent.empty() || !KeysMatch(participant.Id, KeyDigest(sent))) return false;
  participant.Key = std::string(sent);
  participant.ListenKey = ListenKeyOf(participant.Key);
  return true;
}

bool ProvesListenKey(Participant& participant, std::string_view sent) {
  if (!participant.ListenKey.empty()) return KeysMatch(participant.ListenKey, sent);
  if (sent.empty() || !KeysMatch(participant.ListenId, KeyDigest(sent))) return false;
  participant.ListenKey = std::string(sent);
  return true;
}

}  // namespace gabbleton
