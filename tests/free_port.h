// A loopback port for a test server, shared by the test programs and tools.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>

namespace gabbleton {

// A loopback port nobody listens on at the moment of asking, drawn from
// 10000-31999: below the kernel's ephemeral range (32768 and up), where an
// outgoing connection of any program on the machine may take a port as its
// own and hold it. -1 when none could be had. Another program may still take
// it before the server binds, so a server start tries another on failure.
// 10080 is left out: Chromium refuses to visit it (ERR_UNSAFE_PORT).
inline int FreePort() {
  thread_local std::mt19937 draw{std::random_device{}() ^ static_cast<unsigned>(getpid())};
  std::uniform_int_distribution<int> ports(10000, 31999);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = ports(draw);
    if (port == 10080) continue;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    if (free) return port;
  }
  return -1;
}

}  // namespace gabbleton
