#include "forum/form_fields.h"

#include <charconv>
#include <cstddef>
#include <cstdint>

#include "common/text_forms.h"
#include "pages/escape.h"

namespace gabbleton {

namespace {

constexpr std::string_view EmptyLine = "\r\n\r\n";

// The largest end position the login exchange can hold (a signed 16-bit number).
constexpr std::int64_t LargestNarrowPosition = 32767;

// Where the value of the field `name` starts: behind the "=" of the first
// "name=" that begins the body or follows an "&".
std::optional<std::size_t> FindFieldValue(std::string_view request, std::size_t bodyStart,
                                          std::string_view name) {
  std::size_t field = bodyStart;
  while (field <= request.size()) {
    const std::string_view rest = request.substr(field);
    if (rest.starts_with(name) && rest.substr(name.size()).starts_with('=')) {
      return field + name.size() + 1;
    }
    const std::size_t ampersand = request.find('&', field);
    if (ampersand == std::string_view::npos) break;
    field = ampersand + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> ReadFormFields(std::string_view request,
                                                       std::span<const std::string_view> names,
                                                       FieldPositions positions) {
  // Positions below are counted from 0; the login exchange's limit is on
  // the 1-based position, these plus 1.
  const std::size_t emptyLine = request.find(EmptyLine);
  const std::size_t bodyStart = emptyLine == std::string_view::npos ? 0 : emptyLine + EmptyLine.size();

  std::vector<std::string> values;
  values.reserve(names.size());
  for (const std::string_view name : names) {
    const std::optional<std::size_t> valueStart = FindFieldValue(request, bodyStart, name);
    if (!valueStart) return std::nullopt;  // dropped, nothing more read

    // The value ends at the next "&", or at the end of the body (current
    // browsers send no characters after the body).
    std::size_t end = request.find('&', *valueStart);
    if (end == std::string_view::npos) end = request.size();

    if (positions == FieldPositions::Narrow16 &&
        static_cast<std::int64_t>(end) + 1 > LargestNarrowPosition) {
      throw Failure("Overflow");
    }
    values.push_back(DecodeFormValue(request.substr(*valueStart, end - *valueStart)));
  }
  return values;
}

std::string DecodeFormValue(std::string_view raw) {
  // One pass, left to right. Each "%" reads the (at most two) characters
  // behind it as they stand in the text, with "+" already a blank; what a
  // "%" produces is never read again.
  auto at = [raw](std::size_t pos) { return raw[pos] == '+' ? ' ' : raw[pos]; };
  std::string text;
  text.reserve(raw.size());
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const char c = at(pos);
    if (c != '%') {
      text.push_back(c);
      ++pos;
      continue;
    }
    // LeadingNumber of "&H" and the characters behind the "%": at most two
    // hexadecimal digits, so the code lies between 0 and 255. Two digits,
    // as a browser writes them, are read directly.
    int code = 0;
    unsigned twoDigits = 0;
    const char* digits = raw.data() + pos + 1;
    if (pos + 2 < raw.size() && std::from_chars(digits, digits + 2, twoDigits, 16).ptr == digits + 2) {
      code = static_cast<int>(twoDigits);
    } else {
      std::string hex = "&H";
      for (std::size_t next = pos + 1; next < raw.size() && next <= pos + 2; ++next) {
        hex.push_back(at(next));
      }
      code = ToInt32(LeadingNumber(hex));
    }
    if (code < 32) {
      // Only the "%" is replaced; the characters behind it stay as text.
      text.push_back(static_cast<char>(code + 16));
      ++pos;
    } else {
      text.push_back(static_cast<char>(static_cast<unsigned char>(code)));
      pos += 3;
    }
  }
  return text;
}

void BoundVisitorText(std::string& text, std::size_t bound) {
  if (text.size() <= bound) return;
  std::size_t cut = bound;
  // A numeric character reference is ASCII from its "&" to its ";", so only
  // the last "&" before the cut can start one that the cut would split.
  const std::size_t ampersand = bound == 0 ? std::string::npos : text.rfind('&', bound - 1);
  if (ampersand != std::string::npos && NumericReferenceLength(text, ampersand) > bound - ampersand) {
    cut = ampersand;
  }
  // A UTF-8 continuation byte at the cut: step back to the lead byte of its
  // sequence when that sequence runs past the cut. Bytes that form no such
  // sequence (other 8-bit text) are cut where they stand.
  const auto isContinuation = [&text](std::size_t pos) {
    return (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80;
  };
  if (isContinuation(cut)) {
    for (std::size_t back = 1; back <= 3 && back <= cut; ++back) {
      const auto byte = static_cast<unsigned char>(text[cut - back]);
      if ((byte & 0xC0) == 0x80) continue;
      const std::size_t length = (byte & 0xE0) == 0xC0   ? 2
                                 : (byte & 0xF0) == 0xE0 ? 3
                                 : (byte & 0xF8) == 0xF0 ? 4
                                                         : 0;
      if (length > back) cut -= back;
      break;
    }
  }
  text.resize(cut);
}

}  // namespace gabbleton
