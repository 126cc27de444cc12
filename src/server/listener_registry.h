// The record of conversation mode's live streams: which participant listens
// where, and what each forum's open pages were last told. The streams
// themselves are the socket layer's (net/byte_streams.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/text_forms.h"
#include "net/byte_streams.h"
#include "server/state.h"

namespace gabbleton {

// The core's name for the socket layer's byte streams: conversation mode's
// live frames are written through them.
using ListenerStreams = ByteStreams;

// The streams one participant may hold (a page each): a fifth page takes
// the place of the oldest.
inline constexpr int StreamsPerParticipant = 4;

// One open stream: whose it is, where from and when it was last written.
struct Listener {
  std::uint64_t Stream = 0;
  std::int16_t Slot = 0;  // the participant's slot in the forum
  std::string Id;         // the participant's session id when it opened
  DateTime LastWrite = ZeroDateTime;
  std::string Network;    // NetworkOf the visitor's address
  bool Numbered = false;  // a moderator's: rows show their numbers
};

// A person as the forum's open pages were last told of them.
struct ShownPerson {
  std::string Id;  // the participant's session id; empty: nobody is shown
  bool Here = false;
  std::uint32_t Version = 0;  // the entry's id is gb-p<slot>-<version>
};

// The shares are counted as streams open and close, so that admitting one
// never walks the others.
struct ListenerRegistry {
  std::array<std::vector<Listener>, StoreForums> ByForum;
  std::unordered_map<std::uint64_t, std::int16_t> ForumOf;  // stream -> forum id
  std::unordered_map<std::uint64_t, std::size_t> IndexOf;   // stream -> place in ByForum
  // Each participant's streams, oldest first, by ParticipantStreamsKey.
  std::unordered_map<std::uint32_t, std::vector<std::uint64_t>> OfParticipant;
  std::unordered_map<std::string, int> PerNetwork;  // open streams by network
  // Each forum's people as its streams were last told, by slot, and how
  // many more there were than the list names ("and 12 more").
  std::array<std::vector<ShownPerson>, StoreForums> People;
  std::array<std::uint32_t, StoreForums> PeopleVersion{};  // the newest entry's
  std::array<std::size_t, StoreForums> PeopleMore{};
  std::array<std::uint32_t, StoreForums> MoreVersion{};    // 0: no such line shown
  // The list as a stream head sends it, made once per version: every
  // stream opened before the next change shares it.
  std::array<std::string, StoreForums> PeopleHead;
  std::array<std::uint32_t, StoreForums> PeopleHeadVersion{};
};

inline std::uint32_t ParticipantStreamsKey(std::int16_t forum, std::int16_t slot) {
  return (static_cast<std::uint32_t>(static_cast<std::uint16_t>(forum)) << 16) |
         static_cast<std::uint16_t>(slot);
}

}  // namespace gabbleton
