// The pages room: login, forum selection and forum pages, and the escaping they share.
//
// Visitor text never becomes markup.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gabbleton {

// Escapes &, <, > and " for HTML text and attribute values, but leaves numeric
// character references (&#233;, &#x1F600;) as they are: browsers send them for
// characters the page's encoding cannot hold, and they never form markup.
std::string EscapeHtml(std::string_view text);

// Length of the numeric character reference ("&#233;", "&#x1F600;") that
// starts at `at`, or 0 when the "&" there starts anything else.
std::size_t NumericReferenceLength(std::string_view text, std::size_t at);

}  // namespace gabbleton
