/*
 * Replaces markup characters with entities in a single pass over the text. At each "&" the escaper
 * asks the reference scanner for a length: a positive one is copied unchanged, zero yields
 * "&amp;". Nothing marks text as already escaped, so a second pass turns "&lt;" into "&amp;lt;".
 */
#include "pages/escape.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

namespace gabbleton {

namespace {

// The cast matters where char is signed: a negative value other than EOF is undefined for isdigit.
bool IsDecimalDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::size_t NumericReferenceLength(std::string_view text, std::size_t at) {
  std::size_t pos = at + 1;
  if (pos >= text.size() || text[pos] != '#') return 0;
  ++pos;
  bool hex = false;
  if (pos < text.size() && (text[pos] == 'x' || text[pos] == 'X')) {
    hex = true;
    ++pos;
  }
  const std::size_t digitsStart = pos;
  while (pos < text.size() && (hex ? IsHexDigit(text[pos]) : IsDecimalDigit(text[pos]))) ++pos;
  // Both "&#;" and an unterminated "&#233" give 0, so their "&" is escaped.
  if (pos == digitsStart || pos >= text.size() || text[pos] != ';') return 0;
  // For "&#233;" at 0, pos stops on the ";" at 5, giving 6.
  return pos + 1 - at;
}

std::string EscapeHtml(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Ordinary text goes over in runs.
    const std::size_t special = std::min(text.find_first_of("&<>\"", pos), text.size());
    escaped.append(text.substr(pos, special - pos));
    pos = special;
    if (pos == text.size()) break;
    const char c = text[pos];
    if (c == '&') {
      const std::size_t reference = NumericReferenceLength(text, pos);
      if (reference > 0) {
        escaped.append(text.substr(pos, reference));
        pos += reference;
        continue;
      }
      escaped.append("&amp;");
    } else if (c == '<') {
      escaped.append("&lt;");
    } else if (c == '>') {
      escaped.append("&gt;");
    } else {
      escaped.append("&quot;");
    }
    ++pos;
  }
  return escaped;
}

}  // namespace gabbleton
