// The settings of conversation mode, read from their texts at each use so
// an edit applies at once.
#pragma once

#include "server/state.h"

namespace gabbleton {

inline constexpr int DefaultScrollback = 50;
inline constexpr int DefaultMaxListeners = 1000;
inline constexpr int DefaultMaxParticipants = 500;

// Whether the forum exchange serves the conversation page.
bool ConversationOn(const ServerSettings& settings);

// How many of the newest messages a conversation page shows: the setting,
// 1 to MostScrollback.
inline constexpr int MostScrollback = 1000;
int ScrollbackCount(const ServerSettings& settings);

// How many messages a forum's store holds: MaxMessages, and in conversation
// mode at least the scrollback, so a page shows Scrollback rows whatever
// MaxMessages says.
int StoreCapacity(const ServerSettings& settings);

// How many streams may be open at once; 0: every frame refreshes itself.
int MaxListenersCount(const ServerSettings& settings);

// How many streams one address (an IPv6 /64) may hold: the setting, or a
// tenth of MaxListeners and at least 4; 0: no limit of its own.
int ListenersPerAddressCount(const ServerSettings& settings);

// How many participants a forum holds: 100 on the forum page; in
// conversation mode MaxParticipants, 1 to MostConversationParticipants
// (anything but a number above 0 gives the default), so that a few
// addresses holding their shares cannot fill a forum.
int ParticipantCapacity(const ServerSettings& settings);

}  // namespace gabbleton
