// Visitor text never becomes markup.
#pragma once

#include <string>
#include <string_view>

namespace gabbleton {

// Escapes &, <, > and " for HTML text and attribute values, but leaves numeric
// character references (&#233;, &#x1F600;) as they are: browsers send them for
// characters the page's encoding cannot hold, and they never form markup.
std::string EscapeHtml(std::string_view text);

}  // namespace gabbleton
