// A member's entry in conversation mode: the password is verified in
// libuv's thread pool, never on the loop's thread (Argon2id takes about a
// tenth of a second and 64 MB), and the entry is answered when it is done.
// Meanwhile the connection waits outside the slots, as a stream does.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "conversation/members.h"
#include "server/server.h"

struct uv_loop_s;

namespace gabbleton {

// The runtime lends its loop once the server has started; without it a
// member cannot enter (the visitor is told to try later), guests can.
void UsePasswordChecks(Server& server, uv_loop_s* loop);
// Checks still running are answered as the server shuts down: nothing.
void StopPasswordChecks(Server& server);

// Passwords being verified at once; one more visitor is told the server is
// busy, to try again.
inline constexpr int PasswordChecksAtOnce = 2;

// Runs on the loop when a check is done: the stream the entry waits on, and
// the member when the password was right (nothing when it was wrong).
using MemberCheckDone =
    std::function<void(Server&, std::uint64_t stream, const std::optional<KeptMember>& member)>;

// What becomes of a newcomer's entry under a name.
struct MemberGate {
  enum class Kind { Guest, Refused, Checking };
  Kind kind = Kind::Guest;
  std::string text;   // Refused: the framed notice's words (HTML)
  std::string title;
};

// Guest: the name is no member's (guests enter as before). Refused: no
// password, too many tries from the visitor's network this minute, the
// server busy or unable to check; nothing is stored. Checking: the
// connection of slot `Index` left its slot and `done` answers it later.
MemberGate GateMemberEntry(Server& server, int Index, std::string_view name,
                           std::string_view password, const std::string& network,
                           MemberCheckDone done);

// A participant who entered with a member's password; the role is read
// from the members as they are now, so a removed member's powers end.
void MarkMemberParticipant(Server& server, const Participant& participant, const KeptMember& member);
std::optional<KeptMember> MemberOfParticipant(Server& server, const Participant& participant);

// The classes a row or list entry of the participant with this session id
// (a message's AuthorId, a participant's Id) carries: " gb-member", with
// " gb-moderator" for a moderator, as the role was when it entered; empty
// for a guest. Read from memory only, so a page of many rows costs no
// database reads.
std::string MemberMarks(const Server& server, const std::string& participantId);
// Whether the participant with this session id entered as a moderator: its
// page and streams show the rows' numbers.
bool EnteredAsModerator(const Server& server, const std::string& participantId);

}  // namespace gabbleton
