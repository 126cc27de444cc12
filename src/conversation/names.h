// Participant names as people read them in conversation mode: two names that
// look the same to a reader are the same name, and a name nobody can see is
// no name at all.
#pragma once

#include <string>
#include <string_view>

namespace gabbleton {

// The form two names are compared in: NFKC normalisation and Unicode case folding
// (utf8proc's NFKC_Casefold), blanks around it dropped.
std::string FoldedName(std::string_view name);

// The name with blanks around it (ASCII and Unicode spaces, and invisible
// formatting characters at its ends) dropped: what is shown and stored.
std::string TrimmedName(std::string_view name);

// Why a name (already trimmed) is refused, in words for a framed notice, or
// empty when it may be used: control characters, text that is not UTF-8, or
// nothing but invisible formatting characters and spaces.
std::string NameRefusal(std::string_view name);

// Whether two names read the same once folded.
bool SameFoldedName(std::string_view a, std::string_view b);

}  // namespace gabbleton
