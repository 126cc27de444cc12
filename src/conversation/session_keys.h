// Session keys: what proves that a page or a stream belongs to the
// participant whose slot it names. A User_ID alone counts 1, 2, 3; anyone
// could send someone else's.
#pragma once

#include <string>
#include <string_view>

namespace gabbleton {

// 128 bits from the kernel's random source, as 32 lower-case hex digits.
// Throws Failure when the kernel gives none.
std::string NewSessionKey();

// Whether a key sent by a browser is the participant's. Compared in time
// that does not depend on where they differ; an empty key matches nothing.
bool KeysMatch(std::string_view held, std::string_view sent);

}  // namespace gabbleton
