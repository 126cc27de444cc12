#include "conversation/links.h"

#include "common/trim.h"
#include "pages/escape.h"

namespace gabbleton {

namespace {

constexpr std::string_view LinkOpen = "<a href=\"";
constexpr std::string_view LinkMiddle = "\" rel=\"nofollow noopener ugc\" target=\"_blank\">";
constexpr std::string_view LinkClose = "</a>";

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (LowerAscii(text[i]) != prefix[i]) return false;
  }
  return true;
}

// The length of "http://" or "https://" at the start of the text, 0 for none.
std::size_t SchemeLength(std::string_view text) {
  if (StartsWithNoCase(text, "http://")) return 7;
  if (StartsWithNoCase(text, "https://")) return 8;
  return 0;
}

// What ends an address: blanks, controls, and what quotes or tags it.
bool EndsAddress(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7F || c == '<' || c == '>' || c == '"' || c == '`';
}

bool CanStartHost(char c) {
  return IsAsciiAlnum(c) || c == '[' || static_cast<unsigned char>(c) >= 0x80;
}

std::size_t Count(std::string_view text, char c) {
  std::size_t n = 0;
  for (const char x : text) n += x == c ? 1 : 0;
  return n;
}

// The address without what ends the sentence around it.
std::string_view WithoutTrailingPunctuation(std::string_view address) {
  constexpr std::string_view SentenceEnd = ".,;:!?";
  constexpr std::string_view Closing = ")]}";
  constexpr std::string_view Opening = "([{";
  while (!address.empty()) {
    const char last = address.back();
    if (last == ';') {
      // "&#233;" at the end is a character of the address, not a stop.
      const std::size_t amp = address.rfind('&');
      if (amp != std::string_view::npos &&
          NumericReferenceLength(address, amp) == address.size() - amp) {
        break;
      }
    }
    if (SentenceEnd.find(last) != std::string_view::npos) {
      address.remove_suffix(1);
      continue;
    }
    const std::size_t closing = Closing.find(last);
    if (closing != std::string_view::npos &&
        Count(address, Opening[closing]) < Count(address, last)) {
      address.remove_suffix(1);
      continue;
    }
    break;
  }
  return address;
}

// The address that starts at `at`, or an empty view when none does.
std::string_view AddressAt(std::string_view text, std::size_t at) {
  // A scheme glued to a word before it ("xhttp://") is part of that word.
  if (at > 0 && IsAsciiAlnum(text[at - 1])) return {};
  const std::size_t scheme = SchemeLength(text.substr(at));
  if (scheme == 0 || at + scheme >= text.size() || !CanStartHost(text[at + scheme])) return {};
  std::size_t end = at + scheme;
  while (end < text.size() && !EndsAddress(text[end])) ++end;
  const std::string_view address = WithoutTrailingPunctuation(text.substr(at, end - at));
  return address.size() > scheme ? address : std::string_view();
}

}  // namespace

bool MayHoldLink(std::string_view text) { return text.find("://") != std::string_view::npos; }

std::string LinkedText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size() + text.size() / 4);
  std::size_t copied = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    const std::string_view address =
        (c == 'h' || c == 'H') ? AddressAt(text, at) : std::string_view();
    if (address.empty()) {
      ++at;
      continue;
    }
    shown.append(EscapeHtml(text.substr(copied, at - copied)));
    const std::string escaped = EscapeHtml(address);
    shown.append(LinkOpen).append(escaped).append(LinkMiddle).append(escaped).append(LinkClose);
    at += address.size();
    copied = at;
  }
  shown.append(EscapeHtml(text.substr(copied)));
  return shown;
}

}  // namespace gabbleton
