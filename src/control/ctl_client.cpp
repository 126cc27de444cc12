#include "control/ctl_client.h"

#include <errno.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/protocol.h"

namespace gabbleton {

namespace {

void PrintCtlUsage(std::FILE* out) {
  std::fprintf(out,
               "Usage: gabbleton ctl [--json] [--control PATH] COMMAND [ARGUMENT...]\n"
               "Sends an operator command to the server running in this directory\n"
               "(its control socket, gabbleton.sock by default).\n"
               "\n"
               "  status                      version, port, uptime, shutdown, statistics\n"
               "  forums                      the forum list: ids, users, template files used\n"
               "  forum add NAME              Add New Forum\n"
               "  forum delete ID             Delete Forum\n"
               "  messages ID [--follow] [--html]\n"
               "                              a forum's messages, newest first (--html: as\n"
               "                              stored, markup included)\n"
               "  participants ID             a forum's participants\n"
               "  post ID TEXT [--as NAME]    post as administrator\n"
               "  shutdown on|off             Server Shutdown\n"
               "  save                        Save Settings\n"
               "  restart                     Restart Server (empties every forum)\n"
               "  reload-templates            read the template files again\n"
               "  delete-message ID NUMBER    take one message out of a forum\n"
               "  kick ID SLOT                remove a participant from a forum\n"
               "  ban ADDRESS, unban ADDRESS  refuse, or accept again, an address\n"
               "  bans                        the banned addresses\n"
               "  history ID|NAME [--since N] a forum's kept history, oldest first\n"
               "  backup PATH                 copy the history file to a new file, which the\n"
               "                              server writes as its own user ('gabbleton\n"
               "                              restore' puts it back)\n");
}

int Refuse(const std::string& reason) {
  std::fprintf(stderr, "gabbleton ctl: %s\n", reason.c_str());
  return 1;
}

int UsageError(const std::string& reason) {
  std::fprintf(stderr, "gabbleton ctl: %s\nTry 'gabbleton ctl --help'.\n", reason.c_str());
  return 2;
}

std::string UserName(uid_t uid) {
  const passwd* entry = getpwuid(uid);
  return entry != nullptr ? entry->pw_name : "uid " + std::to_string(uid);
}

// Whoever listens on a path in a directory others can write could be anyone:
// only a server of this user (or root's) is sent a command. Gives the
// refusal, or nothing when the peer is such a server.
std::optional<std::string> PeerRefusal(int fd, const std::string& path) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return "cannot tell who listens on " + path + " (" + std::strerror(errno) + "); nothing sent";
  }
  if (peer.uid == geteuid() || peer.uid == 0) return std::nullopt;
  const std::string allowed = geteuid() == 0 ? "root" : UserName(geteuid()) + " or root";
  return "the process on " + path + " runs as " + UserName(peer.uid) + ", not as " + allowed +
         "; nothing was sent to it (if it is your server, " +
         "run gabbleton ctl as its user: sudo -u " + UserName(peer.uid) + " gabbleton ctl ...)";
}

int Connect(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Prints output lines as they come; gives the exit status at the status line.
// A connection that ends without one is told as `unanswered`.
int ReadAnswer(int fd, const std::string& unanswered) {
  std::string pending;
  char buffer[65536];
  while (true) {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Refuse(unanswered);
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.starts_with("+")) {
        std::fwrite(line.data() + 1, 1, line.size() - 1, stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
      } else if (line == "OK") {
        return 0;
      } else if (line.starts_with("ERR ")) {
        return Refuse(line.substr(4));
      } else if (line.starts_with("USAGE ")) {
        return UsageError(line.substr(6));
      } else {
        return Refuse("unexpected answer from the server: " + line);
      }
    }
  }
}

}  // namespace

int RunCtl(int argc, char** argv) {
  std::string path = "gabbleton.sock";
  bool json = false;
  std::vector<std::string> words;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--json") {
      json = true;
    } else if (words.empty() && (arg == "--help" || arg == "-h")) {
      PrintCtlUsage(stdout);
      return 0;
    } else if (words.empty() && arg == "--control") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "gabbleton ctl: --control needs a path\n");
        return 2;
      }
      path = argv[++i];
    } else if (words.empty() && arg.starts_with("--")) {
      std::fprintf(stderr, "gabbleton ctl: unknown option '%s'\nTry 'gabbleton ctl --help'.\n",
                   argv[i]);
      return 2;
    } else {
      words.emplace_back(arg);
    }
  }
  if (words.empty()) {
    std::fprintf(stderr, "gabbleton ctl: no command given\nTry 'gabbleton ctl --help'.\n");
    return 2;
  }
  // The server works in a directory of its own: a backup's path is made
  // whole here, where the operator typed it.
  if (words.size() == 2 && words[0] == "backup" && !words[1].starts_with('/')) {
    std::error_code error;
    words[1] = (std::filesystem::current_path(error) / words[1]).string();
  }
  words.insert(words.begin(), json ? "json" : "text");

  const int fd = Connect(path);
  if (fd < 0) {
    return Refuse("no server answers on " + path + " (" + std::strerror(errno) + ")");
  }
  if (const std::optional<std::string> refusal = PeerRefusal(fd, path)) {
    close(fd);
    return Refuse(*refusal);
  }
  // A server that refuses this user answers before reading the request, so
  // its answer is read even when the request could not be sent.
  const bool sent = SendAll(fd, EncodeRequest(words));
  const std::string unanswered =
      sent ? std::string("the server closed the connection without an answer")
           : std::string("cannot send the command: ") + std::strerror(errno);
  const int status = ReadAnswer(fd, unanswered);
  close(fd);
  return status;
}

}  // namespace gabbleton
