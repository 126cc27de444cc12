// The settings of conversation mode, read from their texts at each use so
// an edit applies at once.
#pragma once

#include "server/state.h"

namespace gabbleton {

inline constexpr int DefaultScrollback = 50;
inline constexpr int DefaultMaxListeners = 1000;

// Whether the forum exchange serves the conversation page.
bool ConversationOn(const ServerSettings& settings);

// How many of the newest messages a conversation page shows: the setting,
// never more than MaxMessages.
int ScrollbackCount(const ServerSettings& settings);

// How many streams may be open at once; 0: every frame refreshes itself.
int MaxListenersCount(const ServerSettings& settings);

}  // namespace gabbleton
