// Metrics and health for monitoring (MetricsAddress): the server's records
// as Prometheus text, and the answers of the small listener that serves
// them, apart from the visitors' port and slots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/server.h"

namespace gabbleton {

// The standard process_* figures of this process, as a monitoring system
// reads them of any program. One that could not be read is negative, and
// its series is left out.
struct ProcessStatus {
  std::int64_t openFds = -1;
  std::int64_t maxFds = -1;
  double cpuSeconds = -1;        // user and system time
  std::int64_t residentBytes = -1;
  std::int64_t virtualBytes = -1;
  double startTimeSeconds = -1;  // since the Unix epoch
};

// What the core does not keep itself: the process's resident memory and the
// closed connections the socket layer still drains, and the process_*
// figures (none: MetricsAnswer reads this process's own).
struct ProcessFigures {
  std::int64_t residentBytes = 0;
  std::int64_t lingering = 0;
  std::optional<ProcessStatus> process = std::nullopt;
};

// Where the metrics listener listens.
struct MetricsEndpoint {
  std::string address;  // in CanonicalAddress form
  int port = 0;
};

// Reads "a.b.c.d:port" or "[v6]:port"; throws Failure with a message for the
// operator when the setting names no address and port.
MetricsEndpoint ReadMetricsAddress(const std::string& setting);

// Every metric, in the text exposition format 0.0.4.
std::string MetricsText(Server& server, const ProcessFigures& figures);

// Run by InitializeServer before it starts the statistics' counts again:
// the program's counts take over what they held, and the first run marks
// when the program started.
void KeepProgramCounts(Server& server, DateTime now);
// A message the forum has stored for good (kept in the history file, when
// there is one), counted under the forum's name.
void CountStoredMessage(Server& server, int forum);
// The seconds from a whole request to its answer handed to the socket layer.
void RecordRequestDuration(Server& server, double seconds);
// Seconds on a clock that only goes forward, for timing requests.
double MonotonicSeconds();

// A label value as the format wants it: UTF-8 (bytes that are not UTF-8 are
// read as Latin-1, as the window types them), with \, " and line feed escaped.
std::string MetricsLabelValue(std::string_view text);

// The whole HTTP answer to a request read on the metrics listener:
// GET /metrics, GET /healthz (503 while Server Shutdown is ticked), 404 for
// other paths, 405 for other methods, 400 for what is no HTTP/1.x request.
std::string MetricsAnswer(Server& server, std::string_view request, const ProcessFigures& figures);

// The resident memory of this process, from /proc/self/statm; 0 when unknown.
std::int64_t ResidentMemoryBytes();

// This process's figures, from /proc/self and its descriptor limit.
ProcessStatus ReadProcessStatus();
// The figures a /proc/PID/stat line gives: CPU time, memory and start time,
// with the boot time (/proc/stat's btime), clock ticks a second and the page
// size to read them by. Figures of a line that is none stay negative.
ProcessStatus ProcessStatusFromStat(std::string_view stat, std::int64_t bootTime,
                                    long ticksPerSecond, long pageSize);

}  // namespace gabbleton
