// JSON texts for the control socket's machine-readable answers. The core's
// texts are 8-bit: a forum served as UTF-8 holds UTF-8, one served as
// Latin-1 holds Latin-1. JSON is UTF-8, so a valid UTF-8 sequence goes
// through as it is and every other byte above 127 becomes the character of
// the same number (Latin-1).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gabbleton {

// A JSON string literal, quotes included.
std::string JsonString(std::string_view text);

// A JSON number from an integral value.
std::string JsonNumber(std::int64_t value);

// A statistics display text as a JSON number: thousands commas dropped,
// "" (how a pattern shows 0) is 0; "X" (no update yet) and anything else
// that is no number is null.
std::string JsonFigure(std::string_view display);

inline std::string JsonBool(bool value) { return value ? "true" : "false"; }

// Appends "name":value to an object under construction ("{" already there).
void JsonMember(std::string& object, std::string_view name, std::string_view value);

}  // namespace gabbleton
