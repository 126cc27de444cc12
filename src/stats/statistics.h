// The stats room: statistics and their page, the metrics, the activity logs.
//
// The statistics: the twelve display texts and the "/Stats/" page.
#pragma once

#include <array>
#include <string>

#include "server/server.h"

namespace gabbleton {

// The twelve display texts by the name of the window label that shows each;
// the window and the control socket list them in this order.
struct StatisticsText {
  const char* name;
  std::string StatisticsDisplay::*text;
};
inline constexpr std::array<StatisticsText, 12> StatisticsTexts{{
    {"ConnectionsPer", &StatisticsDisplay::ConnectionsPer},
    {"TotalConnectionCounter", &StatisticsDisplay::TotalConnectionCounter},
    {"CurrentVisitorCounter", &StatisticsDisplay::CurrentVisitorCounter},
    {"PeakVisitorCount", &StatisticsDisplay::PeakVisitorCount},
    {"AvgResponseCounter", &StatisticsDisplay::AvgResponseCounter},
    {"TotalVisitorsCounter", &StatisticsDisplay::TotalVisitorsCounter},
    {"TotalVisitorsTimeCounter", &StatisticsDisplay::TotalVisitorsTimeCounter},
    {"MegTransmittedCounter", &StatisticsDisplay::MegTransmittedCounter},
    {"BandWidthCounter", &StatisticsDisplay::BandWidthCounter},
    {"InstantBytesTransmitted", &StatisticsDisplay::InstantBytesTransmitted},
    {"InstantBandwidthUsed", &StatisticsDisplay::InstantBandwidthUsed},
    {"PeakBandwidthUsed", &StatisticsDisplay::PeakBandwidthUsed},
}};

// The tick's first step. Its first call after program start only marks
// itself done; later calls make a closed listener listen again and recompute
// the display texts.
void UpdateStatistics(Server& server);

// Body of the statistics page (GET "/Stats/").
std::string StatisticsPage(Server& server);

}  // namespace gabbleton
