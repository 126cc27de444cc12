/* The floor of a heartbeat: what the kernel alone costs the writer for one
 * 9-byte write on each of N idle loopback TCP connections, the bytes read by
 * a reader in another process (as a browser's stream is). No loop library,
 * no timers, no server: one write() per connection per round. The writer's
 * CPU (schedstat, kernel work included) over the rounds, divided by the
 * writes, is the least a heartbeat can cost here; bench/run-listeners'
 * "CPU ms per s listening" divided by the heartbeats of its quiet span is
 * what gabbleton's costs.
 *
 *   heartbeat_floor [connections] [rounds]
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long cpu_ns(void) {
  FILE* f = fopen("/proc/self/schedstat", "r");
  long long ns = 0;
  if (f != NULL) {
    if (fscanf(f, "%lld", &ns) != 1) ns = 0;
    fclose(f);
  }
  return ns;
}

/* The reader: N connections, each read as bytes come, until the writer
 * closes them. Bounded: it stops once every connection has ended or after
 * ten minutes. */
static int reader(int port, int n) {
  int* fds = calloc((size_t)n, sizeof(int));
  const int ep = epoll_create1(0);
  if (fds == NULL || ep < 0) return 1;
  for (int i = 0; i < n; ++i) {
    fds[i] = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in from = {.sin_family = AF_INET};
    from.sin_addr.s_addr = htonl(0x7f000002 + (uint32_t)(i % 8)); /* 127.0.0.2..9 */
    bind(fds[i], (struct sockaddr*)&from, sizeof(from));
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fds[i], (struct sockaddr*)&to, sizeof(to)) != 0) return 1;
    struct epoll_event ev = {.events = EPOLLIN, .data.fd = fds[i]};
    epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
  }
  int open = n;
  const time_t until = time(NULL) + 600;
  struct epoll_event events[256];
  char buf[4096];
  while (open > 0 && time(NULL) < until) {
    const int got = epoll_wait(ep, events, 256, 1000);
    for (int e = 0; e < got; ++e) {
      const ssize_t r = read(events[e].data.fd, buf, sizeof(buf));
      if (r <= 0) {
        close(events[e].data.fd);
        --open;
      }
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  const int n = argc > 1 ? atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? atoi(argv[2]) : 10;
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in at = {.sin_family = AF_INET};
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, (struct sockaddr*)&at, sizeof(at)) != 0 || listen(listener, 4096) != 0) return 1;
  socklen_t length = sizeof(at);
  getsockname(listener, (struct sockaddr*)&at, &length);
  const pid_t child = fork();
  if (child == 0) return reader(ntohs(at.sin_port), n);
  int* fds = calloc((size_t)n, sizeof(int));
  if (fds == NULL) return 1;
  for (int i = 0; i < n; ++i) {
    fds[i] = accept4(listener, NULL, NULL, SOCK_NONBLOCK);
    if (fds[i] < 0) {
      kill(child, SIGTERM);
      return 1;
    }
    int buffer = 16 * 1024; /* as gabbleton sets a stream's */
    setsockopt(fds[i], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
  }
  sleep(1);
  static const char beat[] = "<!-- -->\n";
  long long spent = 0;
  long long writes = 0;
  for (int round = 0; round < rounds; ++round) {
    /* Spread over the round as a tick's pass is not: all at once, the
     * cheapest case for the writer. */
    const long long before = cpu_ns();
    for (int i = 0; i < n; ++i) {
      if (write(fds[i], beat, sizeof(beat) - 1) == (ssize_t)(sizeof(beat) - 1)) ++writes;
    }
    spent += cpu_ns() - before;
    usleep(500000);
  }
  for (int i = 0; i < n; ++i) close(fds[i]);
  waitpid(child, NULL, 0);
  printf("%d connections, %lld writes: %.2f us of the writer's CPU per heartbeat\n", n, writes,
         writes > 0 ? (double)spent / 1000.0 / (double)writes : 0.0);
  printf("at one heartbeat per connection every 20 s: %.2f ms of CPU per second\n",
         writes > 0 ? (double)spent / 1e6 / (double)writes * n / 20.0 : 0.0);
  return 0;
}
