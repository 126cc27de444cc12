#include "conversation/names.h"

#include <cstdlib>

#include <utf8proc.h>

#include "common/trim.h"

namespace gabbleton {

namespace {

constexpr std::size_t Invalid = 0;

bool IsAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The code point starting at `at` and its length in bytes; length 0 when the
// bytes there are not UTF-8.
struct Decoded {
  utf8proc_int32_t point = -1;
  std::size_t length = Invalid;
};

Decoded DecodeAt(std::string_view text, std::size_t at) {
  Decoded d;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                  static_cast<utf8proc_ssize_t>(text.size() - at), &d.point);
  if (n > 0) d.length = static_cast<std::size_t>(n);
  return d;
}

// The code point that ends right before `end`.
Decoded DecodeBefore(std::string_view text, std::size_t end) {
  std::size_t start = end;
  for (int back = 0; back < 4 && start > 0; ++back) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  Decoded d = DecodeAt(text.substr(0, end), start);
  if (start + d.length != end) return {};
  return d;
}

bool IsBlankPoint(utf8proc_int32_t c) {
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return true;
  const utf8proc_category_t category = utf8proc_category(c);
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_CF;
}

// Embeddings, overrides and isolates: they reorder what follows them.
bool IsDirectionControl(utf8proc_int32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool IsWordPoint(utf8proc_int32_t c) {
  if (c == '_') return true;
  if (c < 0) return false;  // not UTF-8 there: no word goes on
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

std::string LowerAsciiText(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = LowerAscii(c);
  return lower;
}

// ASCII blanks only, for text that is ASCII or not UTF-8.
std::string_view TrimAsciiBlanks(std::string_view text) {
  constexpr std::string_view Blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(Blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(Blanks) - first + 1);
}

}  // namespace

std::string TrimmedName(std::string_view name) {
  if (IsAscii(name)) return std::string(TrimAsciiBlanks(name));
  std::size_t start = 0;
  while (start < name.size()) {
    const Decoded d = DecodeAt(name, start);
    if (d.length == Invalid || !IsBlankPoint(d.point)) break;
    start += d.length;
  }
  std::size_t end = name.size();
  while (end > start) {
    const Decoded d = DecodeBefore(name, end);
    if (d.length == Invalid || !IsBlankPoint(d.point)) break;
    end -= d.length;
  }
  return std::string(name.substr(start, end - start));
}

std::string FoldedName(std::string_view name) {
  const std::string trimmed = TrimmedName(name);
  // Most names are ASCII, which NFKC leaves alone and folding only lowers.
  if (IsAscii(trimmed)) return LowerAsciiText(trimmed);
  utf8proc_uint8_t* folded = nullptr;
  const auto options = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE |
                                                      UTF8PROC_COMPAT | UTF8PROC_CASEFOLD |
                                                      UTF8PROC_IGNORE);
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(trimmed.data()),
                   static_cast<utf8proc_ssize_t>(trimmed.size()), &folded, options);
  if (length < 0) return LowerAsciiText(TrimAsciiBlanks(trimmed));
  std::string result(reinterpret_cast<const char*>(folded), static_cast<std::size_t>(length));
  std::free(folded);
  // A compatibility form may fold to a plain space (U+00A0 does).
  return std::string(TrimAsciiBlanks(result));
}

bool SameFoldedName(std::string_view a, std::string_view b) { return FoldedName(a) == FoldedName(b); }

std::string NameRefusal(std::string_view name, bool utf8Pages) {
  bool seen = false;
  for (std::size_t at = 0; at < name.size();) {
    const Decoded d = DecodeAt(name, at);
    if (d.length == Invalid) {
      // Other encodings' bytes are their own business; only UTF-8 pages know.
      if (utf8Pages) return "A name must be UTF-8 text; yours holds bytes that are not.";
      seen = true;
      ++at;
      continue;
    }
    const utf8proc_category_t category = utf8proc_category(d.point);
    if (category == UTF8PROC_CATEGORY_CC || category == UTF8PROC_CATEGORY_ZL ||
        category == UTF8PROC_CATEGORY_ZP || IsDirectionControl(d.point)) {
      return "A name may not hold control characters such as line breaks, tabs or "
             "direction overrides.";
    }
    if (!IsBlankPoint(d.point)) seen = true;
    at += d.length;
  }
  if (!seen) return "A name needs letters or signs that can be seen, not only spaces or invisible characters.";
  return {};
}

bool NamesAsWord(std::string_view foldedText, std::string_view foldedName) {
  if (foldedName.empty()) return false;
  for (std::size_t at = foldedText.find(foldedName); at != std::string_view::npos;
       at = foldedText.find(foldedName, at + 1)) {
    const std::size_t end = at + foldedName.size();
    const bool wordBefore = at > 0 && IsWordPoint(DecodeBefore(foldedText, at).point);
    const bool wordAfter = end < foldedText.size() && IsWordPoint(DecodeAt(foldedText, end).point);
    if (!wordBefore && !wordAfter) return true;
  }
  return false;
}

}  // namespace gabbleton
