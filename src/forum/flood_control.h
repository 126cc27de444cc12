// Flood control: FloodLimit=P/S lets a participant store at most P messages
// in any S seconds, so one client cannot push everyone else's messages out
// of a forum. A visitor's network (an IPv6 /64) may store P times its share
// of participants (ParticipantsPerAddress): people behind one NAT each keep
// their own P, while a script that leaves and enters again under new names
// is still held to its network's budget. Conversation mode limits to 10/10
// when the setting is empty; 0 is no limit; the forum page has none unless
// it is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/server.h"

namespace gabbleton {

struct FloodLimit {
  int posts = 0;
  int seconds = 0;
};

inline constexpr FloodLimit DefaultConversationFloodLimit{10, 10};

// How many networks flood control keeps the posts of at once; a network
// beyond them is held to each participant's limit only, until the tick
// forgets others.
inline constexpr std::size_t MostFloodNetworks = 65536;

// The limit in force: the setting's P/S; nothing when it is 0 (or 0/S); when
// it is empty or not of the form P/S, nothing on the forum page and 10/10 in
// conversation mode.
std::optional<FloodLimit> ReadFloodLimit(const ServerSettings& settings);

// How many messages one network may store in the limit's seconds: the
// limit's posts times ParticipantsPerAddress; 0 when either is unlimited.
std::int64_t NetworkFloodBudget(const ServerSettings& settings);

// Whether one more message of this participant, posted from this visitor
// address, stays within its own limit and its network's budget; when it
// does, it is counted in both. A trusted proxy's own address has no budget,
// as it has no share of participants.
bool AdmitPost(Server& server, Participant& poster, const std::string& address);

// What the poster's page says of a message that was not stored: the limit
// in force.
std::string FloodNotice(const ServerSettings& settings);

// The same for a conversation page, which says so when the poster was
// within its own limit and its network had spent the budget.
std::string FloodNotice(const Server& server, const Participant& poster);

// The tick's step: forgets the posts of networks that are past every window.
void ForgetOldPosts(Server& server);

}  // namespace gabbleton
