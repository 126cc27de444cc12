#include "server/server.h"

#include <chrono>

namespace gabbleton {

DateTime SystemClock::Now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

Server::Server(SocketSlots& sockets_, OperatorPanel& panel_, Clock& clock_)
    : sockets(sockets_), panel(panel_), clock(clock_), random(std::random_device{}()) {}

}  // namespace gabbleton
