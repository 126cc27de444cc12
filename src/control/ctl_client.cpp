#include "control/ctl_client.h"

#include <errno.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/protocol.h"
#include "conversation/members.h"

namespace gabbleton {

namespace {

void PrintCtlUsage(std::FILE* out) {
  std::fprintf(out,
               "Usage: gabbleton ctl [--json] [--control PATH] COMMAND [ARGUMENT...]\n"
               "Sends an operator command to a running server through its control socket:\n"
               "the one --control PATH names, else the one the GABBLETON_CONTROL variable\n"
               "names, else gabbleton.sock in this directory, else the packaged server's\n"
               "/run/gabbleton/gabbleton.sock.\n"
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
               "  reload                      read Gabbleton.INI and the templates again,\n"
               "                              keeping everyone: says what took effect and\n"
               "                              what waits for the next start (exit 1 when\n"
               "                              the file has problems: nothing is applied)\n"
               "  reload-templates            read the template files again\n"
               "  delete-message ID NUMBER    take one message out of a forum\n"
               "  kick ID SLOT                remove a participant from a forum\n"
               "  ban ADDRESS, unban ADDRESS  refuse, or accept again, an address\n"
               "  bans                        the banned addresses\n"
               "  history ID|NAME [--since N] a forum's kept history, oldest first\n"
               "  backup PATH                 copy the history file to a new file, which the\n"
               "                              server writes as its own user ('gabbleton\n"
               "                              restore' puts it back)\n"
               "  member add NAME [--moderator]\n"
               "                              a member of conversation mode, the password\n"
               "                              read from standard input (one line)\n"
               "  member passwd NAME          a member's new password, read the same way\n"
               "  member remove NAME          a member no more\n"
               "  member list                 the members, moderators marked\n");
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

// Why the socket file on `path` may have been put there by someone other
// than `uid`: the file is not that user's, or its directory may be written by
// others than that user and root. Nothing when only that user (or root)
// could have made it.
std::optional<std::string> PlacedByOthers(const std::string& path, uid_t uid) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    return "cannot tell whose " + path + " is (" + std::strerror(errno) + ")";
  }
  const std::filesystem::path file = resolved;
  std::free(resolved);
  struct stat entry {};
  if (lstat(file.c_str(), &entry) != 0 || !S_ISSOCK(entry.st_mode) || entry.st_uid != uid) {
    return "the socket file is not " + UserName(uid) + "'s";
  }
  const std::filesystem::path directory = file.parent_path();
  struct stat place {};
  if (stat(directory.c_str(), &place) != 0) {
    return "cannot tell who may write " + directory.string() + " (" + std::strerror(errno) + ")";
  }
  const bool ownedSo = place.st_uid == uid || place.st_uid == 0;
  if (!ownedSo || (place.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "others than " + UserName(uid) + " and root may write " + directory.string() +
           ", so anyone could have put it there";
  }
  return std::nullopt;
}

// Whoever listens on a path in a directory others can write could be anyone:
// only a server of this user (or root's) is sent a command. Root may control
// any user's server, but only on a path where no one else could have put a
// socket. Gives the refusal, or nothing when the peer is such a server.
std::optional<std::string> PeerRefusal(int fd, const std::string& path) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return "cannot tell who listens on " + path + " (" + std::strerror(errno) + "); nothing sent";
  }
  if (peer.uid == geteuid() || peer.uid == 0) return std::nullopt;
  if (geteuid() == 0) {
    const std::optional<std::string> placed = PlacedByOthers(path, peer.uid);
    if (!placed) return std::nullopt;
    return "the process on " + path + " runs as " + UserName(peer.uid) + ", and " + *placed +
           "; nothing was sent to it";
  }
  return "the process on " + path + " runs as " + UserName(peer.uid) + ", not as " +
         UserName(geteuid()) + " or root; nothing was sent to it (if it is your server, " +
         "run gabbleton ctl as root or as its user: sudo -u " + UserName(peer.uid) +
         " gabbleton ctl ...)";
}

// The socket ctl talks to when --control does not say: the variable's, else
// this directory's, else the packaged server's. None found: this directory's,
// whose absence the connection then reports.
std::string ChosenControlPath() {
  if (const std::optional<std::string> named = NamedControlPath()) return *named;
  struct stat entry {};
  if (lstat(WorkingDirectorySocket, &entry) == 0) return WorkingDirectorySocket;
  if (lstat(PackagedSocket, &entry) == 0) return PackagedSocket;
  return WorkingDirectorySocket;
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

// One line of standard input, without its line end; nothing when none could
// be read. A terminal is asked for it and does not show it.
std::optional<std::string> ReadPasswordLine() {
  const bool terminal = isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (terminal && tcgetattr(STDIN_FILENO, &saved) == 0) {
    std::fprintf(stderr, "Password: ");
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  bool ended = false;
  // A password is short: a line longer than this is no password.
  constexpr std::size_t LongestPassword = 4096;
  for (int c; line.size() <= LongestPassword && (c = std::fgetc(stdin)) != EOF;) {
    if (c == '\n') {
      ended = true;
      break;
    }
    line.push_back(static_cast<char>(c));
  }
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fprintf(stderr, "\n");
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if ((!ended && line.empty()) || line.size() > LongestPassword) return std::nullopt;
  return line;
}

// member add and member passwd: the password is read and hashed here, in
// the operator's process, and only its hash goes to the server, so the
// server's loop never spends the hashing time and the password never
// crosses the socket. Gives the exit status of a refusal, 0 when the words
// now carry the hash.
int HashMemberPassword(std::vector<std::string>& words) {
  const bool add = words.size() >= 3 && words[1] == "add";
  const bool passwd = words.size() == 3 && words[1] == "passwd";
  if (words.empty() || words[0] != "member" || !(add || passwd)) return 0;
  if (add && words.size() > 4) return UsageError("member add takes NAME [--moderator]");
  const std::optional<std::string> password = ReadPasswordLine();
  if (!password) return Refuse("no password on standard input");
  if (password->empty()) return Refuse("an empty password is refused");
  const std::optional<std::string> hash = HashPassword(*password);
  if (!hash) return Refuse("the password could not be hashed (out of memory?)");
  words.insert(words.begin() + 3, *hash);
  return 0;
}

}  // namespace

int RunCtl(int argc, char** argv) {
  std::optional<std::string> given;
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
      given = argv[++i];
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
  if (const int refused = HashMemberPassword(words); refused != 0) return refused;
  words.insert(words.begin(), json ? "json" : "text");

  const std::string path = given ? *given : ChosenControlPath();
  const int fd = Connect(path);
  if (fd < 0) {
    const int error = errno;
    // Having looked in both places, it says so, and how to name another.
    const bool lookedInBoth =
        !given && !NamedControlPath() && path == WorkingDirectorySocket && error == ENOENT;
    const std::string looked = lookedInBoth ? std::string(", nor on ") + PackagedSocket +
                                                  ": name its socket with --control PATH or " +
                                                  ControlVariable
                                            : "";
    const std::string reason = std::strerror(error);
    return Refuse("no server answers on " + path + " (" + reason + ")" + looked);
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
