// Web addresses in what visitors write, as conversation rows show them.
#pragma once

#include <string>
#include <string_view>

namespace gabbleton {

// The visitor's text as a row shows it: escaped as everywhere, with each
// http:// and https:// address a link that opens apart from the page and
// vouches for nothing (rel="nofollow noopener ugc"). The addresses are found
// in the raw text and each piece is escaped on its own, so a link never
// carries markup. Punctuation that ends a sentence, and a closing bracket
// that no opening one inside the address matches, stay outside the link. No
// other scheme is ever a link.
std::string LinkedText(std::string_view text);

// Whether the text may hold an address at all: most do not, and keep the
// text as escaped when stored.
bool MayHoldLink(std::string_view text);

}  // namespace gabbleton
