// Who is in a forum, as its conversation pages and their streams show it,
// kept current while the pages are open: an entry, a departure or a change
// between "here" and idle goes to every open stream as one line per person.
#pragma once

#include <cstdint>
#include <string>

#include "server/server.h"

namespace gabbleton {

// Someone whose stream is open, or who was active this recently (a stream
// being opened again after a drop), reads as here.
inline constexpr std::int64_t HereSeconds = 10;
// The list names this many people at most; a forum of thousands says how
// many more there are, so that a page or stream head stays small.
inline constexpr std::size_t PeopleListBound = 100;

// Brings the forum's open streams up to date with its people: one line per
// person who entered, left, or became here or idle since the last call.
// Run before a page or stream head shows the list, so that what they show
// and what follows on the streams agree.
void PublishPeopleChanges(Server& server, std::int16_t forum);

// The page's people section: a heading and the list as last published.
std::string PeopleSection(const Server& server, std::int16_t forum);

// A stream head's people: a heading line, which has a page's script empty
// its list, then one line per person, as last published.
const std::string& PeopleLines(Server& server, std::int16_t forum);

}  // namespace gabbleton
