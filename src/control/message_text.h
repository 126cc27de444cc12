// A stored message as the operator reads it on a terminal or in a program:
// plain text on one line, or a JSON object.
#pragma once

#include <string>

#include "server/state.h"

namespace gabbleton {

// "[12] 2026-12-17 09:05:07 +0100 Alice: text", "* Alice waves" for an
// action, "Alice (private to Bob): text" for a private message.
std::string PlainMessageLine(const StoredMessage& message);

// {"number":12,"posted":"2026-12-17T09:05:07+01:00","author":"Alice",
//  "kind":"said","text":"..."}, with "recipient" for a private message.
std::string JsonMessage(const StoredMessage& message);

}  // namespace gabbleton
