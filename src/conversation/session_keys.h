// Session keys: what proves that a page or a stream belongs to the
// participant whose slot it names. A User_ID alone counts 1, 2, 3; anyone
// could send someone else's.
#pragma once

#include <string>
#include <string_view>

#include "server/state.h"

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

// Gives a newcomer its keys and their digests.
void GiveSessionKeys(Participant& participant);

// Whether a key a page sent is the participant's session key, or its stream
// key. A participant kept over a restart holds only the digests until a
// page proves a key again; the key is then taken back (with the stream key
// made from a session key).
bool ProvesKey(Participant& participant, std::string_view sent);
bool ProvesListenKey(Participant& participant, std::string_view sent);

}  // namespace gabbleton
