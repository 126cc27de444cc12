// Metrics and health for monitoring (MetricsAddress): the server's records
// as Prometheus text, and the answers of the small listener that serves
// them, apart from the visitors' port and slots.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/server.h"

namespace gabbleton {

// What the core does not keep itself: the process's resident memory and the
// closed connections the socket layer still drains.
struct ProcessFigures {
  std::int64_t residentBytes = 0;
  std::int64_t lingering = 0;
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

// A label value as the format wants it: UTF-8 (bytes that are not UTF-8 are
// read as Latin-1, as the window types them), with \, " and line feed escaped.
std::string MetricsLabelValue(std::string_view text);

// The whole HTTP answer to a request read on the metrics listener:
// GET /metrics, GET /healthz (503 while Server Shutdown is ticked), 404 for
// other paths, 405 for other methods, 400 for what is no HTTP/1.x request.
std::string MetricsAnswer(Server& server, std::string_view request, const ProcessFigures& figures);

// The resident memory of this process, from /proc/self/statm; 0 when unknown.
std::int64_t ResidentMemoryBytes();

}  // namespace gabbleton
