#include "control/protocol.h"

#include <cstdlib>

namespace gabbleton {

namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool NeedsEncoding(unsigned char c) { return c <= ' ' || c == '%' || c == 0x7F; }

}  // namespace

std::string EncodeRequest(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) line.push_back(' ');
    // An empty word still needs a mark of its own.
    if (word.empty()) line.append("%00-");
    for (const char c : word) {
      const auto byte = static_cast<unsigned char>(c);
      if (NeedsEncoding(byte)) {
        line.push_back('%');
        line.push_back(HexDigits[byte >> 4]);
        line.push_back(HexDigits[byte & 0x0F]);
      } else {
        line.push_back(c);
      }
    }
  }
  line.push_back('\n');
  return line;
}

std::optional<std::vector<std::string>> DecodeRequest(std::string_view line) {
  std::vector<std::string> words;
  while (!line.empty()) {
    const std::size_t blank = line.find(' ');
    const std::string_view encoded = line.substr(0, blank);
    std::string word;
    if (encoded != "%00-") {
      for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
          word.push_back(encoded[i]);
          continue;
        }
        if (i + 2 >= encoded.size()) return std::nullopt;
        const int high = HexValue(encoded[i + 1]);
        const int low = HexValue(encoded[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        word.push_back(static_cast<char>(high * 16 + low));
        i += 2;
      }
    }
    words.push_back(std::move(word));
    if (blank == std::string_view::npos) break;
    line.remove_prefix(blank + 1);
  }
  return words;
}

std::string AnswerLine(std::string_view text) {
  std::string line = "+";
  for (const char c : text) line.push_back(c == '\r' || c == '\n' ? ' ' : c);
  line.push_back('\n');
  return line;
}

std::optional<std::string> NamedControlPath() {
  const char* named = std::getenv(ControlVariable);
  if (named == nullptr || *named == '\0') return std::nullopt;
  return std::string(named);
}

}  // namespace gabbleton
