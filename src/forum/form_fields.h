// Named fields of a posted form body, and the decoding of their values.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gabbleton {

// The login exchange holds a field's end position in 16 bits, so an end
// beyond 32767 fails there.
enum class FieldPositions { Wide, Narrow16 };

// The decoded value of each name, in list order. A field is found only where
// a browser puts one: its name (letter case counts) followed by "=", at the
// start of the body or right after an "&"; the first such field counts, so
// the fields may stand in any order. Its value runs up to the next "&" or the
// end of the body. Gives std::nullopt when a name is not found that way: the
// request is dropped without an answer. `request` ends where the body ends.
std::optional<std::vector<std::string>> ReadFormFields(
    std::string_view request, std::span<const std::string_view> names,
    FieldPositions positions = FieldPositions::Wide);

// "+" becomes a space; "%" and the (at most two) hexadecimal digits behind it
// become their character, codes below 32 keep their digits and take the
// character of the code plus 16.
std::string DecodeFormValue(std::string_view raw);

// The most bytes of visitor text each form field keeps once decoded: longer
// text would make every page of a forum as large as its longest name.
inline constexpr std::size_t UserNameBound = 100;
inline constexpr std::size_t SexAgeBound = 20;  // SexAge, and Sex and Age apart
inline constexpr std::size_t IconUrlBound = 300;
inline constexpr std::size_t MessageBound = 1000;

// Cuts `text` to at most `bound` bytes, earlier when the cut would split a
// numeric character reference ("&#233;", "&#x1F600;") or a UTF-8 sequence.
void BoundVisitorText(std::string& text, std::size_t bound);

}  // namespace gabbleton
