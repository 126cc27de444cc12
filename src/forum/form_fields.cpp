#include "forum/form_fields.h"

#include <cstddef>
#include <cstdint>

#include "common/text_forms.h"

namespace gabbleton {

namespace {

constexpr std::string_view EmptyLine = "\r\n\r\n";

// The largest end position the login exchange can hold (a signed 16-bit number).
constexpr std::int64_t LargestNarrowPosition = 32767;

}  // namespace

std::optional<std::vector<std::string>> ReadFormFields(std::string_view request,
                                                       std::span<const std::string_view> names,
                                                       FieldPositions positions) {
  // Positions below are counted from 0; the rule's 1-based positions are
  // these plus 1, which leaves every difference (every length) the same.
  const std::size_t emptyLine = request.find(EmptyLine);
  const std::size_t bodyStart = emptyLine == std::string_view::npos ? 0 : emptyLine;

  std::vector<std::string> values;
  values.reserve(names.size());
  for (const std::string_view name : names) {
    const std::size_t found = request.find(name, bodyStart);
    if (found == std::string_view::npos) return std::nullopt;  // dropped, nothing more read

    const std::size_t nameEnd = found + name.size();
    // E: the next "&" at or after the end of the name, or the position
    // just past the end of the body, so the last value runs to its end
    // (current browsers send no characters after the body).
    std::size_t end = request.find('&', nameEnd);
    if (end == std::string_view::npos) end = request.size();

    if (positions == FieldPositions::Narrow16 &&
        static_cast<std::int64_t>(end) + 1 > LargestNarrowPosition) {
      throw Failure("Overflow");
    }
    const std::int64_t count = static_cast<std::int64_t>(end) -
                               static_cast<std::int64_t>(found) -
                               static_cast<std::int64_t>(name.size()) - 1;
    if (count < 0) throw Failure("Invalid procedure call or argument");

    values.push_back(DecodeFormValue(request.substr(nameEnd + 1, static_cast<std::size_t>(count))));
  }
  return values;
}

std::string DecodeFormValue(std::string_view raw) {
  if (raw.empty()) return {};
  std::string text(raw);
  for (char& c : text) {
    if (c == '+') c = ' ';
  }

  std::size_t start = 0;
  while (true) {
    const std::size_t percent = text.find('%', start);
    if (percent == std::string::npos) break;
    // LeadingNumber of "&H" and the (at most two) characters behind the "%":
    // at most two hexadecimal digits, so the code lies between 0 and 255.
    const std::string hex = "&H" + text.substr(percent + 1, 2);
    const int code = ToInt32(LeadingNumber(hex));
    if (code < 32) {
      text[percent] = static_cast<char>(code + 16);
    } else {
      text.replace(percent, 3, 1, static_cast<char>(static_cast<unsigned char>(code)));
    }
    start = percent + 1;
  }
  return text;
}

}  // namespace gabbleton
