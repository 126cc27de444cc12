// Named fields of a posted form body, and the decoding of their values.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gabbleton {

// The login exchange holds a field's end position in 16 bits, so an end
// beyond 32767 fails there.
enum class FieldPositions { Wide, Narrow16 };

// The decoded value of each name, in list order. Each name is searched for
// from the empty line that ends the headers (letter case counts, nothing is
// required around the match); the value runs from the character after the
// one behind the name up to the next "&" or the end of the body. Gives
// std::nullopt when a name does not occur: the request is dropped without
// an answer. Throws Failure when a value's length works out negative.
// `request` ends where the body ends.
std::optional<std::vector<std::string>> ReadFormFields(
    std::string_view request, std::span<const std::string_view> names,
    FieldPositions positions = FieldPositions::Wide);

// "+" becomes a space; "%" and the (at most two) hexadecimal digits behind it
// become their character, codes below 32 keep their digits and take the
// character of the code plus 16.
std::string DecodeFormValue(std::string_view raw);

}  // namespace gabbleton
