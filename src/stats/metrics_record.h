// What the metrics count over the program's life. The statistics page's
// figures start again at every Restart (InitializeServer); a monitoring
// system's counters must never go backwards while the process lives, so
// these are kept apart from them and nothing but the process's end resets
// them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "common/text_forms.h"

namespace gabbleton {

// Upper bounds of the request-duration buckets, in seconds: from a page
// built out of memory (well under a millisecond) to one held up by a slow
// disk under the history file.
inline constexpr std::array<double, 13> RequestDurationBounds = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};

struct MetricsRecord {
  // When the program started serving (the first initialization), and the
  // connections the statistics counted before they last started again.
  DateTime ProgramStart = ZeroDateTime;
  std::int64_t EarlierConnections = 0;

  // Messages stored since the program started, by forum name, so that a
  // forum deleted, moved or renamed keeps what it counted under its name.
  std::map<std::string, std::int64_t> MessagesStored;

  // Requests timed from the moment they were whole until their answer was
  // handed to the socket layer: how many fell at or under each bound (each
  // request counted once, in the first bucket that holds it), all of them,
  // and their seconds added up.
  std::array<std::int64_t, RequestDurationBounds.size()> RequestsWithin{};
  std::int64_t RequestsTimed = 0;
  double RequestSeconds = 0;
};

}  // namespace gabbleton
