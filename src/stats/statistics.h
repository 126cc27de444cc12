// The statistics: the twelve display texts and the "/Stats/" page.
#pragma once

#include <string>

#include "server/server.h"

namespace gabbleton {

// The tick's first step. Its first call after program start only marks
// itself done; later calls make a closed listener listen again and recompute
// the display texts.
void UpdateStatistics(Server& server);

// Body of the statistics page (GET "/Stats/").
std::string StatisticsPage(Server& server);

}  // namespace gabbleton
