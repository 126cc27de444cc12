// Flood control: FloodLimit=P/S lets a participant, and a visitor address,
// store at most P messages in any S seconds, so one client cannot push
// everyone else's messages out of a forum. Absent: no limit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/server.h"

namespace gabbleton {

struct FloodLimit {
  int posts = 0;
  int seconds = 0;
};

// The limit the setting names; nothing when it is absent or not of the form P/S.
std::optional<FloodLimit> ReadFloodLimit(const ServerSettings& settings);

// Whether one more message of this participant, posted from this visitor
// address, stays within the limit; when it does, it is counted.
bool AdmitPost(Server& server, Participant& poster, const std::string& address);

// What the poster's page says of a message that was not stored.
std::string FloodNotice(const ServerSettings& settings);

// The tick's step: forgets the posts of addresses that are past every window.
void ForgetOldPosts(Server& server);

}  // namespace gabbleton
