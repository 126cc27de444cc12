/*
 * Builds JSON piece by piece in plain strings, keeping no state between calls. The caller opens an
 * object with "{", adds members through JsonMember and closes it. JsonMember quotes the name but
 * copies the value unchanged, so the value must already be JSON, such as the result of JsonString,
 * JsonNumber or JsonFigure. JsonString asks Utf8Length at each byte above 127 whether a valid
 * sequence starts there.
 */
#include "control/json_text.h"

#include <charconv>
#include <cmath>

namespace gabbleton {

namespace {

bool Continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at the start of text (2 to 4), or
// 0: overlong forms, surrogates and code points above U+10FFFF are invalid.
std::size_t Utf8Length(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  std::size_t length = 0;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms; continuation bytes
  // also leave length at 0.
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  if (length == 0 || text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if (!Continuation(at(i))) return 0;
  }
  const unsigned char second = at(1);
  if (lead == 0xE0 && second < 0xA0) return 0;   // overlong
  if (lead == 0xED && second >= 0xA0) return 0;  // surrogate
  if (lead == 0xF0 && second < 0x90) return 0;   // overlong
  if (lead == 0xF4 && second >= 0x90) return 0;  // above U+10FFFF
  return length;
}

}  // namespace

std::string JsonString(std::string_view text) {
  constexpr char HexDigits[] = "0123456789abcdef";
  std::string json = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': json.append("\\\""); continue;
      case '\\': json.append("\\\\"); continue;
      case '\n': json.append("\\n"); continue;
      case '\r': json.append("\\r"); continue;
      case '\t': json.append("\\t"); continue;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      json.append("\\u00").push_back(HexDigits[byte >> 4]);
      json.push_back(HexDigits[byte & 0x0F]);
    } else if (byte >= 0x80) {
      if (const std::size_t length = Utf8Length(text.substr(i)); length > 0) {
        json.append(text.substr(i, length));
        // The loop's own ++i adds the last step: a 3-byte sequence moves i by 2 here.
        i += length - 1;
        continue;
      }
      // Latin-1 to UTF-8: two bytes for U+0080..U+00FF.
      json.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      // Byte 0xE9 becomes 0xC3 0xA9: its top two bits go into the first byte, its low six into the
      // second.
      json.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    } else {
      json.push_back(c);
    }
  }
  json.push_back('"');
  return json;
}

std::string JsonNumber(std::int64_t value) { return std::to_string(value); }

std::string JsonFigure(std::string_view display) {
  std::string digits;
  for (const char c : display) {
    if (c != ',') digits.push_back(c);
  }
  if (digits.empty()) return "0";
  // from_chars wants a digit before the point: ".50" is 0.50.
  if (digits.front() == '.') digits.insert(digits.begin(), '0');
  double value = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value, std::chars_format::fixed);
  // Requiring stop to reach the end turns a number with trailing text, such as "12 KB", into null.
  if (error != std::errc() || stop != end || !std::isfinite(value)) return "null";
  char buffer[64];
  // Writes the shortest text that reads back as the same double: "1,234.50" comes out as 1234.5.
  const auto written = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, written.ptr);
}

void JsonMember(std::string& object, std::string_view name, std::string_view value) {
  if (object.size() > 1) object.push_back(',');
  object.append(JsonString(name)).push_back(':');
  object.append(value);
}

}  // namespace gabbleton
