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

// A key's SHA-256, as 64 lower-case hex digits: what names a participant in
// messages and in the history file, which never hold a key itself.
std::string KeyDigest(std::string_view key);

// The key that opens only a participant's streams, made from its session
// key one way: a stream address seen in a proxy's log cannot post, and a
// session key proved again after a restart gives its stream key back.
std::string ListenKeyOf(std::string_view key);

// Whether a key sent by a browser is the participant's. Compared in time
// that does not depend on where they differ; an empty key matches nothing.
bool KeysMatch(std::string_view held, std::string_view sent);

}  // namespace gabbleton
