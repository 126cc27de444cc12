// Participant names as people read them in conversation mode: two names that
// look the same to a reader are the same name, and a name nobody can see is
// no name at all.
#pragma once

#include <string>
#include <string_view>

namespace gabbleton {

// The form two names are compared in: NFKC normalisation and Unicode case folding
// (utf8proc's NFKC_Casefold), blanks around it dropped.
// Invisible formatting characters (zero-width space, soft hyphen...) fold to
// nothing, so they cannot set two names apart. Text that is not UTF-8 folds
// its ASCII letters only, byte for byte otherwise.
std::string FoldedName(std::string_view name);

// The name with blanks around it (ASCII and Unicode spaces, and invisible
// formatting characters at its ends) dropped: what is shown and stored.
std::string TrimmedName(std::string_view name);

// Why a name is refused, in words for a framed notice, or empty when it may
// be used: control characters (direction overrides among them, which would
// turn the rest of a row around), nothing but invisible formatting characters
// and spaces, or, when the pages are UTF-8, bytes that are not UTF-8.
std::string NameRefusal(std::string_view name, bool utf8Pages = true);

// Whether two names read the same once folded.
bool SameFoldedName(std::string_view a, std::string_view b);

// Whether a folded text names a folded name as a whole word: no letter,
// mark, digit or "_" right before or after it.
bool NamesAsWord(std::string_view foldedText, std::string_view foldedName);

}  // namespace gabbleton
