#include "control/json_text.h"

namespace gabbleton {

std::string JsonString(std::string_view latin1) {
  constexpr char HexDigits[] = "0123456789abcdef";
  std::string text = "\"";
  for (const char c : latin1) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': text.append("\\\""); continue;
      case '\\': text.append("\\\\"); continue;
      case '\n': text.append("\\n"); continue;
      case '\r': text.append("\\r"); continue;
      case '\t': text.append("\\t"); continue;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      text.append("\\u00").push_back(HexDigits[byte >> 4]);
      text.push_back(HexDigits[byte & 0x0F]);
    } else if (byte >= 0x80) {
      // Latin-1 to UTF-8: two bytes for U+0080..U+00FF.
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    } else {
      text.push_back(c);
    }
  }
  text.push_back('"');
  return text;
}

std::string JsonNumber(std::int64_t value) { return std::to_string(value); }

void JsonMember(std::string& object, std::string_view name, std::string_view value) {
  if (object.size() > 1) object.push_back(',');
  object.append(JsonString(name)).push_back(':');
  object.append(value);
}

}  // namespace gabbleton
