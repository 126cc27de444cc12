// JSON texts for the control socket's machine-readable answers. The core's
// texts are 8-bit (Latin-1); JSON is UTF-8, so each byte above 127 becomes
// the character of the same number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gabbleton {

// A JSON string literal, quotes included.
std::string JsonString(std::string_view latin1);

// A JSON number from an integral value.
std::string JsonNumber(std::int64_t value);

inline std::string JsonBool(bool value) { return value ? "true" : "false"; }

// Appends "name":value to an object under construction ("{" already there).
void JsonMember(std::string& object, std::string_view name, std::string_view value);

}  // namespace gabbleton
