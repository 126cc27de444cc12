/* The client of bench/run-listeners: many readers of one gabbleton, on one
 * epoll loop so that what it measures is the server's delay, not its own.
 *
 *   listeners stream PORT PID FORUMS PER_FORUM STREAMS ROUNDS GAP IDLE SOURCES
 *   listeners poll   PORT PID FORUMS PER_FORUM PERIOD SOURCES
 *
 * stream (conversation mode): registers PER_FORUM participants in each of
 * forums 1..FORUMS, opens STREAMS live streams spread evenly over them,
 * measures the server's CPU over IDLE quiet seconds, then ROUNDS times (GAP
 * seconds apart) the first participant of every forum posts one message and
 * each stream's delay from that post's send until the row arrives is kept.
 *
 * poll (classic mode): registers as many readers, each of which sends the
 * forum page's Listen exchange every PERIOD seconds (spread evenly over the
 * period); after one period of warm-up and one measured quiet period, one
 * message is posted in every forum and each reader's delay until a page of
 * its own lists it is kept.
 *
 * PID is the server's: its resident size and CPU time are read from /proc.
 * Client sockets are bound to 127.0.0.2 .. 127.0.0.(1+SOURCES) in turn.
 * Results are "name value" lines on stdout; progress goes to stderr.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

/* A message's mark is this word, the round's number and a closing q: round 12 posts "zqmark12q".
   The q shows that the number is complete, so a read that ends at "zqmark1" is not taken for round
   1. */
#define MARK "zqmark"
#define HEARTBEAT "<!-- -->\n"
/* A stream keeps its rounds as the bits of one uint64_t, so this cannot exceed 64 without widening
   Stream.got. Arrays indexed by round have one entry more because rounds count from 1. */
#define MAX_ROUNDS 64

static int port, server_pid, sources, epfd;
static unsigned next_source;

/* Monotonic rather than wall-clock time, so that setting the system's clock during a run cannot
   stretch or shrink a delay. */
static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void die(const char *format, ...) {
  va_list args;
  va_start(args, format);
  fputs("listeners: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  exit(1);
}

/* ---- the server, from /proc ---- */

static long rss_kb(void) {
  /* Returns -1 when the status has no VmRSS line; a file that cannot be opened ends the run. */
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/status", server_pid);
  FILE *f = fopen(path, "r");
  if (!f) die("cannot read %s", path);
  long kb = -1;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "VmRSS:", 6) == 0) kb = strtol(line + 6, NULL, 10);
  }
  fclose(f);
  return kb;
}

/* Nanoseconds all the server's threads have spent on a processor, kernel
 * work included (as bench/run-cpu counts it), or with `waited`, runnable but
 * waiting for one (the machine being busy with other work). */
static double schedstat_ns(int waited) {
  char path[320], line[128];
  snprintf(path, sizeof path, "/proc/%d/task", server_pid);
  DIR *dir = opendir(path);
  if (!dir) die("cannot read %s", path);
  double total = 0;
  struct dirent *entry;
  while ((entry = readdir(dir)) != NULL) {
    if (entry->d_name[0] == '.') continue;
    snprintf(path, sizeof path, "/proc/%d/task/%s/schedstat", server_pid, entry->d_name);
    FILE *f = fopen(path, "r");
    /* A thread may end between the directory's listing and this open; it is then left out of the
       sum. */
    if (!f) continue;
    if (fgets(line, sizeof line, f)) {
      char *rest;
      /* The line's first number is the time on a processor and the second the time spent waiting
         for one. strtod leaves `rest` just after the first, where the second conversion goes on. */
      double on_cpu = strtod(line, &rest);
      total += waited ? strtod(rest, NULL) : on_cpu;
    }
    fclose(f);
  }
  closedir(dir);
  return total;
}

/* Clock ticks the server has spent in its own code and in the kernel's. */
static void user_system_ticks(long *user, long *system) {
  char path[64], text[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", server_pid);
  FILE *f = fopen(path, "r");
  if (!f) die("cannot read %s", path);
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = 0;
  /* Fields 14 and 15, counted after the command's closing parenthesis. */
  const char *at = strrchr(text, ')');
  *user = *system = 0;
  /* The command's name may itself hold blanks and parentheses, hence the search for the last one.
     Two characters on stands field 3, the state; eleven conversions skip fields 3 to 13, and the
     next two are stored. If the line cannot be parsed, both results stay 0. */
  if (at) sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", user, system);
}

static double cpu_ns(void) { return schedstat_ns(0); }
static double wait_ns(void) { return schedstat_ns(1); }

/* ---- connections ---- */

enum { REGISTER, STREAM, POST, POLL };

/* One request and its answer, from start() to finish(). epoll carries a pointer to it, so it must
   stay at its address and alive as long as its descriptor is registered. */
typedef struct Conn {
  /* `idx` is a position in `streams` for a STREAM and in `people` for the other kinds. */
  int fd, kind, idx;
  int connected;
  /* On the heap and owned by the connection; finish() frees it. */
  char *out;
  size_t outlen;
  /* What has been received and kept, closed by a NUL for the string searches. It is NULL until the
     first byte comes, which is why the handlers test it before reading it. */
  char *in;
  size_t inlen, incap;
  double sent;
} Conn;

/* Connections started and not yet finished, by kind. The phases use these counts to limit how many
   are opened at once and to wait for posts. */
static int inflight[4];

static void append(Conn *c, const char *data, size_t n) {
  /* The extra byte is for the closing NUL. Growing to twice the need keeps copying rare for an
     answer that comes in many reads: a first piece of 100 bytes allocates 202. */
  if (c->inlen + n + 1 > c->incap) {
    c->incap = (c->inlen + n + 1) * 2;
    c->in = realloc(c->in, c->incap);
    if (!c->in) die("out of memory");
  }
  memcpy(c->in + c->inlen, data, n);
  c->inlen += n;
  c->in[c->inlen] = 0;
}

/* Takes over `request`, which must come from the heap. Nothing is sent here: pump() sends it once
   epoll reports that the connect has been decided. */
static Conn *start(int kind, int idx, char *request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket: %s", strerror(errno));
  int one = 1;
  /* Binding to an address with port 0 would normally reserve a local port at once. This option
     leaves the choice to connect(), where the destination is known and a port need only be unique
     for that pair of ends. */
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  struct sockaddr_in from = {.sin_family = AF_INET};
  from.sin_addr.s_addr = htonl(0x7f000002u + next_source++ % (unsigned)sources);
  if (bind(fd, (struct sockaddr *)&from, sizeof from) != 0) die("bind: %s", strerror(errno));
  struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  to.sin_addr.s_addr = htonl(0x7f000001u);
  /* A non-blocking connect usually reports EINPROGRESS; its real outcome is read in pump() with
     SO_ERROR. */
  if (connect(fd, (struct sockaddr *)&to, sizeof to) != 0 && errno != EINPROGRESS) {
    die("connect: %s", strerror(errno));
  }
  Conn *c = calloc(1, sizeof *c);
  c->fd = fd;
  c->kind = kind;
  c->idx = idx;
  c->out = request;
  c->outlen = strlen(request);
  struct epoll_event ev = {.events = EPOLLOUT, .data.ptr = c};
  if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl: %s", strerror(errno));
  inflight[kind]++;
  return c;
}

/* Closing the descriptor also takes it out of epoll, as it has no duplicate. The connection must
   not be touched afterwards; epoll_wait gives at most one event per descriptor, so no later event
   of the same batch points to the freed memory. */
static void finish(Conn *c) {
  close(c->fd);
  inflight[c->kind]--;
  free(c->out);
  free(c->in);
  free(c);
}

/* The result is on the heap: the caller frees it or hands it to start(). */
static char *format(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char *text = NULL;
  if (vasprintf(&text, fmt, args) < 0) die("out of memory");
  va_end(args);
  return text;
}

/* Copies `body` into the request, so the caller still has to free its own. */
static char *post_request(const char *body) {
  return format("POST /Forum.X HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: %zu\r\n\r\n%s",
                strlen(body), body);
}

/* The value of a page's hidden input, whatever the case of its markup. */
static int field(const char *page, const char *name, char *out, size_t size) {
  char key[64];
  snprintf(key, sizeof key, "name=\"%s\"", name);
  const char *at = strcasestr(page, key);
  if (!at) return 0;
  const char *end = strchr(at, '>');
  const char *value = strcasestr(at, "value=\"");
  /* The value must begin before the tag's end, or it would be taken from a later input. From
     <input name="User_ID" value="17"> the result is "17". */
  if (!value || (end && value > end)) return 0;
  value += 7;
  const char *close = strchr(value, '"');
  /* A value that does not fit together with its NUL counts as not found, and `out` is left as it
     was. */
  if (!close || (size_t)(close - value) >= size) return 0;
  memcpy(out, value, (size_t)(close - value));
  out[close - value] = 0;
  return 1;
}

/* The key of the page's stream address (data-stream="Listen.X?...Key=K..."):
   a key of its own, which opens the stream and posts nothing. */
static int stream_key(const char *page, char *out, size_t size) {
  const char *at = strstr(page, "data-stream=\"");
  if (!at) return 0;
  const char *key = strstr(at, "Key=");
  /* Thirteen is the length of data-stream=" so this finds the quote that closes the address. A
     "Key=" beyond that quote belongs to something else on the page and is refused. */
  const char *close = strchr(at + 13, '"');
  if (!key || !close || key > close) return 0;
  key += 4;
  /* The key ends at the first character that is not a lower-case hexadecimal digit, such as the &
     before a next parameter. */
  size_t n = strspn(key, "0123456789abcdef");
  if (n == 0 || n >= size) return 0;
  memcpy(out, key, n);
  out[n] = 0;
  return 1;
}

static void form_escape(const char *text, char *out, size_t size) {
  size_t n = 0;
  /* Four bytes are kept free for a three-character escape and the NUL; text that would not fit is
     cut off. A participant's time has at most 47 characters, 141 when all are escaped, so the
     callers' 160 bytes hold it whole. "10:05" becomes "10%3A05". */
  for (; *text && n + 4 < size; ++text) {
    unsigned char ch = (unsigned char)*text;
    if ((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '-' ||
        ch == '.' || ch == '_') {
      out[n++] = (char)ch;
    } else {
      n += (size_t)snprintf(out + n, size - n, "%%%02X", ch);
    }
  }
  out[n] = 0;
}

/* Finds every "zqmarkNq" in the text; calls back with N. */
static void marks(const char *text, void (*seen)(int idx, int mark), int idx) {
  for (const char *at = strstr(text, MARK); at; at = strstr(at + 1, MARK)) {
    char *end;
    long mark = strtol(at + strlen(MARK), &end, 10);
    /* Numbers outside 1 to MAX_ROUNDS are dropped because the callbacks use them as an index and
       as a bit position. The same mark may be reported more than once, so a callback has to cope
       with repeats. */
    if (*end == 'q' && mark > 0 && mark <= MAX_ROUNDS) seen(idx, (int)mark);
  }
}

/* ---- participants ---- */

typedef struct {
  /* `user` is the number the server gave at registration. `lastread` comes from the latest page
     accepted and goes back with the next poll. */
  int forum, user, lastread;
  /* `key` and `listenkey` are filled in conversation mode alone; `time` is the page's hidden Time,
     returned escaped with each poll. */
  char key[40], listenkey[40], time[48], name[24];
  int busy;          /* a poll of its own is on the way */
  double seen_at;    /* poll: when a page of its own listed the message */
} Participant;

static Participant *people;
static int npeople, forums, per_forum, registered, register_failed;
/* The highest LastRead that the registrations of a forum reported, indexed by the forum's number
   from 1. main() allows 100 forums at most, within the 128 entries. */
static int forum_newest[128];
static int conversation;

static void on_register(Conn *c) {
  Participant *p = &people[c->idx];
  char value[64];
  /* Each later step runs if those before it succeeded, so one missing field refuses the whole
     registration. An empty string stands in when the server closed without sending a byte. */
  int ok = strncmp(c->in ? c->in : "", "HTTP/1.0 200", 12) == 0 && field(c->in, "User_ID", value, sizeof value);
  if (ok) p->user = atoi(value);
  ok = ok && p->user > 0 && field(c->in, "LastRead", value, sizeof value);
  if (ok) p->lastread = atoi(value);
  ok = ok && field(c->in, "Time", p->time, sizeof p->time);
  if (ok && conversation) ok = field(c->in, "Key", p->key, sizeof p->key) && strlen(p->key) == 32;
  if (ok && conversation) ok = stream_key(c->in, p->listenkey, sizeof p->listenkey);
  if (!ok) {
    register_failed++;
    return;
  }
  registered++;
  /* Registrations overlap and may end in any order, so the largest value is kept rather than the
     last. */
  if (p->lastread > forum_newest[p->forum]) forum_newest[p->forum] = p->lastread;
}

/* ---- streams ---- */

typedef struct {
  int owner;           /* participant */
  int state;           /* 0 opening, 1 streaming, 2 fallback, 3 failed, 4 closed by the server */
  uint64_t got;        /* bit r-1: round r's row arrived */
  /* 31 bytes and a NUL, more than the longest text searched for: "zqmark64q" and the heartbeat
     have 9 characters each. */
  char tail[32];       /* the end of the last read, for a mark split across reads */
} Stream;

/* The order must match the numbers in Stream.state, which also index `states`. */
enum { OPENING, STREAMING, FALLBACK, FAILED, ENDED };
static Stream *streams;
/* How many streams are in each state. All start as OPENING, even before their connections exist,
   and stream_state() moves them, so the sum stays `nstreams`. */
static int nstreams, states[5];
/* When each forum's post was sent, by round and forum, both counted from 1. Streams measure from
   their own forum's post, not from the round's start. */
static double post_sent[MAX_ROUNDS + 1][128];
static double *delays;
static size_t ndelays;
static int delivered[MAX_ROUNDS + 1];
static int current_round;
static long heartbeats;

static void stream_state(Stream *s, int state) {
  states[s->state]--;
  s->state = state;
  states[state]++;
}

static void stream_mark(int idx, int round) {
  Stream *s = &streams[idx];
  /* A round already noted is skipped, since the kept tail can show a mark twice. Before the first
     post current_round is 0, so every mark is refused and `delays`, not yet allocated then, is not
     written. */
  if (round > current_round || (s->got >> (round - 1) & 1)) return;
  /* Round 3 sets bit 2. A row that comes late is still credited to its own round, even when a
     newer one has begun. */
  s->got |= 1ull << (round - 1);
  delivered[round]++;
  delays[ndelays++] = now_s() - post_sent[round][people[s->owner].forum];
}

/* A stream's bytes: first its header section, which must be a stream's
 * (no Content-Length) up to the list's start; then rows. */
static void on_stream_data(Conn *c, const char *data, size_t n) {
  Stream *s = &streams[c->idx];
  if (s->state == OPENING) {
    append(c, data, n);
    const char *end = strstr(c->in, "\r\n\r\n");
    if (!end) return;
    size_t head = (size_t)(end - c->in) + 4;
    /* The text is cut at the header section's end for a moment, so that the searches below cannot
       match something in the body; the byte is put back afterwards. */
    char saved = c->in[head];
    c->in[head] = 0;
    /* The last search includes the blank line, so X-Accel-Buffering must be the final header. */
    int is_stream = strncmp(c->in, "HTTP/1.0 200", 12) == 0 && strcasestr(c->in, "\r\nContent-Length:") == NULL &&
                    strstr(c->in, "X-Accel-Buffering: no\r\n\r\n") != NULL;
    c->in[head] = saved;
    if (!is_stream) {
      stream_state(s, FALLBACK);
      return;
    }
    const char *list = strstr(c->in + head, "<ol class=\"gb-live\">");
    /* The list may come in a later read. The stream stays OPENING, its bytes stay in c->in, and
       the next call examines the whole again. */
    if (!list) return;
    stream_state(s, STREAMING);
    /* Rows may already have come with the headers, so the search goes on from the list's start.
       `data` now points into c->in, which must therefore live until the text has been copied. */
    data = list;
    n = strlen(list);
  } else if (s->state != STREAMING) {
    return;
  }
  /* The tail of the previous read goes in front, so a split mark is whole. */
  size_t keep = strlen(s->tail);
  char *text = malloc(keep + n + 1);
  memcpy(text, s->tail, keep);
  memcpy(text + keep, data, n);
  text[keep + n] = 0;
  /* A mark lying wholly in the kept tail is reported again here; the stream's bit for that round
     drops it. */
  marks(text, stream_mark, c->idx);
  /* Heartbeats wholly inside the kept tail were counted with the last read. */
  for (const char *at = strstr(text, HEARTBEAT); at; at = strstr(at + 1, HEARTBEAT)) {
    /* Heartbeats have no such bit, so their position decides. With 31 bytes kept, one at offset 20
       ends at 29 and was counted before; one at offset 25 ends at 34 and is new. */
    if ((size_t)(at - text) + strlen(HEARTBEAT) > keep) heartbeats++;
  }
  /* The new tail is taken from the joined text, not from the new bytes alone, so a mark that
     arrives in three or more small pieces is still put together. */
  size_t total = keep + n, t = total < sizeof s->tail - 1 ? total : sizeof s->tail - 1;
  memcpy(s->tail, text + total - t, t);
  s->tail[t] = 0;
  free(text);
  /* The kept bytes served to recognise the stream; from here on the tail is enough, and a long
     stream does not grow the client's memory. */
  if (s->state == STREAMING && c->in) {
    free(c->in);
    c->in = NULL;
    c->inlen = c->incap = 0;
  }
}

/* ---- polling ---- */

static double poll_post_sent[128];
/* `poll_marked` is set when the messages are posted. An overrun is a poll that fell due while its
   reader's previous one was still on the way. */
static int poll_seen, poll_marked, polls_done, polls_failed, polls_overrun;
static double poll_lag_max;

static void poll_mark(int idx, int mark) {
  (void)mark;
  if (!poll_marked) return;
  Participant *p = &people[idx];
  /* Later pages may list the message again; the first sighting is the one that counts. */
  if (p->seen_at == 0) {
    p->seen_at = now_s();
    poll_seen++;
  }
}

static void on_poll(Conn *c) {
  Participant *p = &people[c->idx];
  /* Cleared before the answer is judged, so that a reader whose poll failed takes its next turn. */
  p->busy = 0;
  char value[64];
  if (!c->in || strncmp(c->in, "HTTP/1.0 200", 12) != 0 || !field(c->in, "LastRead", value, sizeof value) ||
      !field(c->in, "Time", p->time, sizeof p->time)) {
    polls_failed++;
    return;
  }
  polls_done++;
  p->lastread = atoi(value);
  marks(c->in, poll_mark, c->idx);
}

static char *poll_request(Participant *p) {
  char time[160];
  form_escape(p->time, time, sizeof time);
  char *body = format("Forum_ID=%d&UserName=%s&LastRead=%d&Message=&User_ID=%d&IconURL=&Private=&Time=%s&SexAge=M%%2F30",
                      p->forum, p->name, p->lastread, p->user, time);
  char *request = post_request(body);
  free(body);
  return request;
}

/* ---- the loop ---- */

static int posts_failed;
static double post_answer_max;

/* Called when the server has closed the connection: the close marks the end of an answer, so a
   page is judged when it is whole. The connection is freed on return. */
static void on_done(Conn *c) {
  if (c->kind == REGISTER) on_register(c);
  if (c->kind == POLL) on_poll(c);
  if (c->kind == POST) {
    if (!c->in || strncmp(c->in, "HTTP/1.0 200", 12) != 0) posts_failed++;
    double took = now_s() - c->sent;
    if (took > post_answer_max) post_answer_max = took;
  }
  finish(c);
}

/* Runs the loop for at most `seconds`. */
static void pump(double seconds) {
  static struct epoll_event events[1024];
  static char buffer[65536];
  /* epoll counts whole milliseconds and the fraction is dropped: 0.0105 s waits 10 ms, and less
     than 1 ms does not wait at all. */
  int wait = (int)(seconds * 1000);
  int n = epoll_wait(epfd, events, 1024, wait < 0 ? 0 : wait);
  if (n < 0 && errno != EINTR) die("epoll_wait: %s", strerror(errno));
  for (int i = 0; i < n; ++i) {
    Conn *c = events[i].data.ptr;
    /* The first event on a connection tells how its connect ended. A failure is counted under its
       kind here, because on_done() is not reached for it. */
    if (!c->connected) {
      int error = 0;
      socklen_t length = sizeof error;
      getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        if (c->kind == STREAM) stream_state(&streams[c->idx], FAILED);
        if (c->kind == POLL) { people[c->idx].busy = 0; polls_failed++; }
        if (c->kind == REGISTER) register_failed++;
        if (c->kind == POST) posts_failed++;
        finish(c);
        continue;
      }
      c->connected = 1;
      /* A request this small fits the socket's buffer whole. */
      c->sent = now_s();
      /* Taken just before the send, so the time needed to connect is not part of a delay.
         current_round must already be that of the post. */
      if (c->kind == POST) post_sent[current_round][people[c->idx].forum] = c->sent;
      if (c->kind == POST && poll_marked) poll_post_sent[people[c->idx].forum] = c->sent;
      if (send(c->fd, c->out, c->outlen, MSG_NOSIGNAL) != (ssize_t)c->outlen) die("send: %s", strerror(errno));
      /* From writable to readable: epoll is level-triggered here, and a socket with room to send
         would otherwise wake the loop continually. */
      struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
      epoll_ctl(epfd, EPOLL_CTL_MOD, c->fd, &ev);
      continue;
    }
    for (;;) {
      ssize_t got = recv(c->fd, buffer, sizeof buffer - 1, 0);
      if (got > 0) {
        buffer[got] = 0;
        if (c->kind == STREAM) {
          on_stream_data(c, buffer, (size_t)got);
        } else {
          append(c, buffer, (size_t)got);
        }
        /* A read that did not fill the buffer has most likely emptied the socket. If not, or if a
           close follows, epoll reports the descriptor again, so stopping loses nothing. */
        if (got < (ssize_t)sizeof buffer - 1) break;
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) break;
      /* The server closed (or reset) it. */
      if (c->kind == STREAM) {
        /* A stream that fell back keeps that state, so it still appears as such in the results
           after its connection has ended. */
        Stream *s = &streams[c->idx];
        if (s->state == STREAMING) stream_state(s, ENDED);
        else if (s->state == OPENING) stream_state(s, FAILED);
        finish(c);
      } else {
        on_done(c);
      }
      break;
    }
  }
}

static void pump_until(double until) {
  /* Ends at the time given, not when the connections fall silent; what arrives meanwhile is
     handled as usual. */
  for (double t = now_s(); t < until; t = now_s()) pump(until - t);
}

/* ---- phases ---- */

static void register_all(void) {
  double deadline = now_s() + 120;
  int next = 0;
  while ((registered + register_failed < npeople) && now_s() < deadline) {
    /* At most 32 registrations are under way at once; each one that ends makes room for the next. */
    while (next < npeople && inflight[REGISTER] < 32) {
      Participant *p = &people[next];
      char *body = format("Forum_ID=%d&UserName=%s&SexAge=M%%2F30&Page=e%d&LastRead=0&Message=&User_ID=-1"
                          "&IconURL=&Private=&Time=NEWUSER",
                          p->forum, p->name, next);
      start(REGISTER, next++, post_request(body));
      free(body);
    }
    pump(0.05);
  }
  /* The later phases rely on every participant having a number, so one refusal, or the deadline of
     120 s, ends the run. */
  if (registered != npeople) die("registered %d of %d participants (%d refused)", registered, npeople, register_failed);
}

static void setup_people(void) {
  npeople = forums * per_forum;
  people = calloc((size_t)npeople, sizeof *people);
  for (int i = 0; i < npeople; ++i) {
    /* Participants lie forum by forum: with 10 in each, index 25 is in forum 3. The first of each
       forum is thus at a multiple of per_forum, where the posting code looks for it. */
    people[i].forum = 1 + i / per_forum;
    snprintf(people[i].name, sizeof people[i].name, "r%d", i);
  }
}

/* `v` must be sorted in ascending order. The position is rounded down: of 200 values, q = 0.95
   takes index 190. */
static double percentile(double *v, size_t n, double q) {
  if (n == 0) return 0;
  size_t at = (size_t)(q * (double)n);
  return v[at < n ? at : n - 1];
}

static int by_value(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  /* Compared rather than subtracted, since a difference of a fraction of a second would become 0
     as an int. */
  return (x > y) - (x < y);
}

static void run_streams(int nstream, int rounds, double gap, double idle) {
  long rss_start = rss_kb();
  double t = now_s();
  register_all();
  fprintf(stderr, "registered %d participants in %.1f s\n", npeople, now_s() - t);
  /* Half a second for the server to settle, so that its memory is read after the burst of
     registrations. */
  pump_until(now_s() + 0.5);
  long rss_before = rss_kb();

  nstreams = nstream;
  streams = calloc((size_t)nstreams, sizeof *streams);
  states[OPENING] = nstreams;
  t = now_s();
  double deadline = t + 120;
  int next = 0;
  while (states[OPENING] > 0 && now_s() < deadline) {
    /* Open streams stay in `inflight` while they last, so they are taken off here; the limit of
       200 is meant for those still opening. */
    while (next < nstreams && inflight[STREAM] - states[STREAMING] - states[FALLBACK] < 200) {
      Stream *s = &streams[next];
      /* Dealt out in turn: with 200 participants, streams 0, 200 and 400 belong to participant 0,
         and neighbouring streams differ in owner. */
      s->owner = next % npeople;
      Participant *p = &people[s->owner];
      start(STREAM, next++,
            format("GET /Listen.X?Forum_ID=%d&User_ID=%d&Key=%s&LastRead=%d HTTP/1.0\r\n\r\n", p->forum, p->user,
                   p->listenkey, forum_newest[p->forum]));
    }
    pump(0.05);
  }
  double open_seconds = now_s() - t;
  fprintf(stderr, "streams: %d open, %d fallback, %d failed in %.1f s\n", states[STREAMING], states[FALLBACK],
          states[FAILED], open_seconds);
  pump_until(now_s() + 0.5);
  long rss_open = rss_kb();

  /* Quiet listening: what open streams cost with nothing to say. */
  double c0 = cpu_ns();
  long heartbeats0 = heartbeats;
  t = now_s();
  pump_until(t + idle);
  /* Nanoseconds to milliseconds, divided by the time that really passed, which may be a little
     more than `idle`. */
  double idle_cpu_ms_per_s = (cpu_ns() - c0) / 1e6 / (now_s() - t);
  long idle_heartbeats = heartbeats - heartbeats0;
  /* Fixed before the first round; the expected deliveries and the memory per stream are reckoned
     from this number. */
  int open = states[STREAMING];

  delays = calloc((size_t)open * (size_t)rounds + 1, sizeof *delays);
  double round_cpu = 0, round_wait = 0;
  int complete_rounds = 0;
  long user0, system0, user1, system1, user = 0, system = 0;
  for (int r = 1; r <= rounds; ++r) {
    user_system_ticks(&user0, &system0);
    double begin = now_s();
    /* Set before the posts start: pump() files their send times under it, and stream_mark()
       refuses rounds beyond it. */
    current_round = r;
    double c1 = cpu_ns(), w1 = wait_ns();
    /* The first participant of every forum posts. */
    for (int f = 0; f < forums; ++f) {
      Participant *p = &people[f * per_forum];
      char *body = format("Forum_ID=%d&UserName=%s&LastRead=%d&Message=" MARK "%dq&User_ID=%d&Key=%s&Page=m%d"
                          "&IconURL=&Private=&Time=x&SexAge=",
                          p->forum, p->name, forum_newest[p->forum], r, p->user, p->key, r);
      start(POST, f * per_forum, post_request(body));
      free(body);
    }
    /* A round waits for its rows and its posts' answers for 10 s at most, so one stalled stream
       cannot hold up the run. */
    double until = begin + 10;
    while ((delivered[r] < states[STREAMING] || inflight[POST] > 0) && now_s() < until) pump(0.01);
    const double cpu = cpu_ns() - c1, waited = wait_ns() - w1;
    round_cpu += cpu;
    round_wait += waited;
    user_system_ticks(&user1, &system1);
    user += user1 - user0;
    system += system1 - system0;
    /* Measured against the streams still open now, so one that has ended does not make the round
       incomplete. */
    if (delivered[r] >= states[STREAMING]) complete_rounds++;
    fprintf(stderr, "round %d: %d rows delivered in %.0f ms; server on a processor %.1f ms, waiting for one %.1f ms\n",
            r, delivered[r], (now_s() - begin) * 1000, cpu / 1e6, waited / 1e6);
    /* The gap runs from one round's beginning to the next; a round that took longer is followed at
       once. */
    pump_until(begin + gap);
  }
  long rss_after = rss_kb();
  long total = 0;
  for (int r = 1; r <= rounds; ++r) total += delivered[r];
  /* percentile() and the maximum, read from the last element, both depend on this order. */
  qsort(delays, ndelays, sizeof *delays, by_value);

  printf("streams_asked %d\n", nstreams);
  printf("streams_open %d\n", open);
  printf("streams_fallback %d\n", states[FALLBACK]);
  printf("streams_failed %d\n", states[FAILED]);
  printf("streams_ended %d\n", states[ENDED]);
  printf("open_seconds %.2f\n", open_seconds);
  printf("rss_start_kb %ld\n", rss_start);
  printf("rss_before_kb %ld\n", rss_before);
  printf("rss_open_kb %ld\n", rss_open);
  printf("rss_after_kb %ld\n", rss_after);
  printf("rss_per_stream_bytes %.0f\n", open > 0 ? (double)(rss_open - rss_before) * 1024 / open : 0);
  printf("idle_cpu_ms_per_s %.3f\n", idle_cpu_ms_per_s);
  printf("idle_seconds %.0f\n", idle);
  printf("idle_heartbeats %ld\n", idle_heartbeats);
  printf("rounds %d\n", rounds);
  printf("messages %d\n", rounds * forums);
  printf("delivered %ld\n", total);
  printf("expected %ld\n", (long)rounds * open);
  printf("complete_rounds %d\n", complete_rounds);
  printf("p50_ms %.1f\n", percentile(delays, ndelays, 0.50) * 1000);
  printf("p95_ms %.1f\n", percentile(delays, ndelays, 0.95) * 1000);
  printf("max_ms %.1f\n", ndelays ? delays[ndelays - 1] * 1000 : 0);
  printf("post_answer_max_ms %.1f\n", post_answer_max * 1000);
  printf("posts_failed %d\n", posts_failed);
  printf("cpu_us_per_delivery %.3f\n", total > 0 ? round_cpu / 1e3 / (double)total : 0);
  printf("cpu_ms_per_round %.2f\n", round_cpu / 1e6 / rounds);
  printf("wait_ms_per_round %.2f\n", round_wait / 1e6 / rounds);
  /* Clock ticks are coarse, so they are summed over all rounds and used as a ratio, not as a time. */
  printf("kernel_share_pct %.0f\n", user + system > 0 ? 100.0 * (double)system / (double)(user + system) : 0);
}

static void run_polling(double period) {
  long rss_start = rss_kb();
  double t = now_s();
  register_all();
  fprintf(stderr, "registered %d readers in %.1f s\n", npeople, now_s() - t);
  pump_until(now_s() + 0.5);
  long rss_before = rss_kb();

  /* Poll k is reader k mod N, due at t0 + k * period / N. */
  double t0 = now_s() + 0.1, step = period / npeople;
  long k = 0;
  /* With a period of 10 s, polling warms up until 10 s after t0, the quiet measurement runs to 20
     s, the posts follow, and the loop stops at 45 s at the latest. */
  double quiet_from = t0 + period, post_at = t0 + 2 * period, stop_at = t0 + 4.5 * period;
  double c_quiet = 0, quiet_start = 0, quiet_seconds = 1, c_post = 0, quiet_cpu = 0, deliver_cpu = 0, deliver_end = 0;
  int quiet_polls0 = 0, quiet_polls = 0, posted = 0, quiet_measured = 0;
  long rss_polling = 0;
  double rate_from = 0;
  int rate_polls0 = 0;
  while (now_s() < stop_at) {
    double now = now_s();
    /* Due times come from the fixed schedule, not from the last poll sent, so after a delay the
       loop catches up and the intended rate is kept. */
    while (t0 + (double)k * step <= now) {
      Participant *p = &people[k % npeople];
      /* How late this client itself is. A large value means that the delays measured are partly
         its own. */
      double lag = now - (t0 + (double)k * step);
      if (lag > poll_lag_max) poll_lag_max = lag;
      if (p->busy) {
        /* The turn is skipped, not queued: a reader has one poll on the way at most. */
        polls_overrun++;
      } else {
        p->busy = 1;
        start(POLL, (int)(k % npeople), poll_request(p));
      }
      ++k;
    }
    if (c_quiet == 0 && now >= quiet_from) {
      c_quiet = cpu_ns();
      quiet_start = now;
      quiet_polls0 = polls_done;
      rate_from = now;
      rate_polls0 = polls_done;
    }
    if (!quiet_measured && now >= post_at) {
      /* Closed before the posts are started below, in the same pass, so that their cost does not
         enter the quiet figure. */
      quiet_cpu = cpu_ns() - c_quiet;
      quiet_seconds = now - quiet_start;
      quiet_polls = polls_done - quiet_polls0;
      quiet_measured = 1;
      rss_polling = rss_kb();
    }
    if (!posted && now >= post_at) {
      posted = 1;
      /* Set before the posts are started, because pump() records their send times, and poll_mark()
         the sightings, while this is set. */
      poll_marked = 1;
      c_post = cpu_ns();
      current_round = 1;
      for (int f = 0; f < forums; ++f) {
        Participant *p = &people[f * per_forum];
        char time[160];
        form_escape(p->time, time, sizeof time);
        char *body = format("Forum_ID=%d&UserName=%s&LastRead=999999990&Message=" MARK "1q&User_ID=%d&IconURL="
                            "&Private=&Time=%s&SexAge=M%%2F30",
                            p->forum, p->name, p->user, time);
        start(POST, f * per_forum, post_request(body));
        free(body);
      }
    }
    /* Once every reader has seen its message, the processor time spent on delivery is complete. */
    if (posted && deliver_end == 0 && poll_seen == npeople) {
      deliver_cpu = cpu_ns() - c_post;
      deliver_end = now_s();
      /* Polling goes on a little so the rate is measured over a whole period. */
      if (stop_at > deliver_end + 0.5) stop_at = deliver_end + 0.5;
    }
    double next_due = t0 + (double)k * step - now_s();
    /* Sleeps for 10 ms at most, so that the phase changes above are noticed in time. When the next
       poll is within a millisecond the loop does not sleep, as epoll cannot wait so briefly. */
    pump(next_due > 0.001 ? (next_due < 0.01 ? next_due : 0.01) : 0);
  }
  double rate_seconds = now_s() - rate_from;
  int rate_polls = polls_done - rate_polls0;
  /* Some reader has not seen its message: the cost is then taken up to the end of the loop. */
  if (posted && deliver_end == 0) {
    deliver_cpu = cpu_ns() - c_post;
    deliver_end = now_s();
  }
  /* One more second for polls and posts still on the way; a sighting in it still counts as
     delivered. */
  pump_until(now_s() + 1);

  double *seen = calloc((size_t)npeople, sizeof *seen);
  size_t nseen = 0;
  for (int i = 0; i < npeople; ++i) {
    /* Readers that saw nothing are left out of the delays and show as the difference between
       `delivered` and `expected`. */
    if (people[i].seen_at > 0) seen[nseen++] = people[i].seen_at - poll_post_sent[people[i].forum];
  }
  qsort(seen, nseen, sizeof *seen, by_value);
  printf("readers %d\n", npeople);
  printf("period_s %.1f\n", period);
  printf("target_polls_per_s %.0f\n", npeople / period);
  printf("polls_per_s %.0f\n", rate_seconds > 0 ? rate_polls / rate_seconds : 0);
  printf("polls_done %d\n", polls_done);
  printf("polls_failed %d\n", polls_failed);
  printf("polls_overrun %d\n", polls_overrun);
  printf("poll_lag_max_ms %.1f\n", poll_lag_max * 1000);
  printf("rss_start_kb %ld\n", rss_start);
  printf("rss_before_kb %ld\n", rss_before);
  printf("rss_polling_kb %ld\n", rss_polling);
  printf("rss_per_reader_bytes %.0f\n", (double)(rss_polling - rss_start) * 1024 / npeople);
  printf("quiet_cpu_ms_per_s %.3f\n", quiet_cpu / 1e6 / quiet_seconds);
  printf("cpu_us_per_poll %.3f\n", quiet_polls > 0 ? quiet_cpu / 1e3 / quiet_polls : 0);
  printf("messages %d\n", forums);
  printf("delivered %zu\n", nseen);
  printf("expected %d\n", npeople);
  printf("p50_ms %.1f\n", percentile(seen, nseen, 0.50) * 1000);
  printf("p95_ms %.1f\n", percentile(seen, nseen, 0.95) * 1000);
  printf("max_ms %.1f\n", nseen ? seen[nseen - 1] * 1000 : 0);
  printf("posts_failed %d\n", posts_failed);
  printf("cpu_us_per_delivery %.3f\n", nseen > 0 ? deliver_cpu / 1e3 / (double)nseen : 0);
}

int main(int argc, char **argv) {
  if (argc < 2) die("usage: listeners stream|poll PORT PID FORUMS PER_FORUM ...");
  /* Created before either mode runs, since start() registers each connection with it. */
  epfd = epoll_create1(EPOLL_CLOEXEC);
  /* Results go out line by line even when stdout is a pipe or a file. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (strcmp(argv[1], "stream") == 0 && argc == 11) {
    conversation = 1;
    port = atoi(argv[2]);
    server_pid = atoi(argv[3]);
    forums = atoi(argv[4]);
    per_forum = atoi(argv[5]);
    sources = atoi(argv[10]);
    int rounds = atoi(argv[7]);
    /* These limits protect the fixed arrays: forum numbers stay below 128 and rounds within 64.
       250 sources end at 127.0.0.251. */
    if (forums < 1 || forums > 100 || per_forum < 1 || per_forum > 100 || rounds < 1 || rounds > MAX_ROUNDS ||
        sources < 1 || sources > 250) {
      die("bad arguments");
    }
    setup_people();
    run_streams(atoi(argv[6]), rounds, atof(argv[8]), atof(argv[9]));
  } else if (strcmp(argv[1], "poll") == 0 && argc == 8) {
    port = atoi(argv[2]);
    server_pid = atoi(argv[3]);
    forums = atoi(argv[4]);
    per_forum = atoi(argv[5]);
    sources = atoi(argv[7]);
    if (forums < 1 || forums > 100 || per_forum < 1 || per_forum > 100 || sources < 1 || sources > 250) {
      die("bad arguments");
    }
    setup_people();
    run_polling(atof(argv[6]));
  } else {
    die("usage: listeners stream PORT PID FORUMS PER_FORUM STREAMS ROUNDS GAP IDLE SOURCES | "
        "poll PORT PID FORUMS PER_FORUM PERIOD SOURCES");
  }
  return 0;
}
