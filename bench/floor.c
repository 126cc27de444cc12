/* The floor: the least a server can do for a connection-per-request answer
 * on this machine. One thread, epoll, accept4, one read, one write of a fixed
 * answer, close. No parsing, no pages, no logs. bench/run-cpu measures it
 * beside nginx and gabbleton, so the kernel's own connection work can be told
 * from the server's.
 *
 *   floor PORT ANSWER-BYTES [MODE]
 *
 * MODE "libuv" adds what libuv does beyond this for each connection: the
 * peer's address asked for (getpeername) and the descriptor taken out of
 * epoll before its close. MODE "early" reads a connection right after its
 * accept and answers it at once when its request is there, putting it into
 * epoll only when it is not: what skipping the add would save.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

static void answer_on(int fd, const char* answer, size_t total) {
  size_t sent = 0;
  while (sent < total) {
    const ssize_t n = write(fd, answer + sent, total - sent);
    if (n <= 0) break;
    sent += (size_t)n;
  }
}

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: floor PORT ANSWER-BYTES [libuv|early]\n");
    return 2;
  }
  const int libuvLike = argc == 4 && strcmp(argv[3], "libuv") == 0;
  const int early = argc == 4 && strcmp(argv[3], "early") == 0;
  const int port = atoi(argv[1]);
  const size_t size = (size_t)atol(argv[2]);
  /* A whole HTTP answer of `size` bytes, framed as gabbleton's are: a
   * status line, Content-Length and a body of blanks. */
  char head[64];
  size_t headLength = 0;
  size_t body = size;
  for (int i = 0; i < 3; ++i) { /* the length's own digits shorten the body */
    headLength = (size_t)snprintf(head, sizeof(head), "HTTP/1.0 200 OK\r\nContent-Length: %zu\r\n\r\n", body);
    body = size > headLength ? size - headLength : 0;
  }
  char* answer = malloc(headLength + body);
  if (answer == NULL) return 1;
  memcpy(answer, head, headLength);
  memset(answer + headLength, ' ', body);
  const size_t total = headLength + body;

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, (struct sockaddr*)&address, sizeof(address)) != 0 || listen(listener, 511) != 0) {
    perror("floor");
    return 1;
  }
  const int poll = epoll_create1(0);
  struct epoll_event event = {.events = EPOLLIN, .data.fd = listener};
  epoll_ctl(poll, EPOLL_CTL_ADD, listener, &event);
  static char buffer[65536];
  struct epoll_event ready[256];
  for (;;) {
    const int count = epoll_wait(poll, ready, 256, -1);
    for (int i = 0; i < count; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == listener) {
        int connection;
        while ((connection = accept4(listener, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
          if (libuvLike) {
            struct sockaddr_storage peer;
            socklen_t length = sizeof(peer);
            getpeername(connection, (struct sockaddr*)&peer, &length);
          }
          if (early) {
            const ssize_t got = read(connection, buffer, sizeof(buffer));
            if (got >= 0) {
              if (got > 0) answer_on(connection, answer, total);
              close(connection);
              continue;
            }
          }
          struct epoll_event readable = {.events = EPOLLIN, .data.fd = connection};
          epoll_ctl(poll, EPOLL_CTL_ADD, connection, &readable);
        }
        continue;
      }
      if (read(fd, buffer, sizeof(buffer)) > 0) answer_on(fd, answer, total);
      if (libuvLike) epoll_ctl(poll, EPOLL_CTL_DEL, fd, NULL);
      close(fd);
    }
  }
}
