#include "history/sqlite_restore.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/write_all.h"

namespace gabbleton {

namespace {

std::string ErrnoText() { return std::strerror(errno); }

bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// Removes a file that may not be there; false (errno set) when it stays.
bool RemoveIfThere(const std::string& path) {
  return unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::string UserName(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The history file taken the way a running server takes it (exclusive
// locking, a write transaction), so that no server holds it now and none
// can take it until the backup is in its place. Closing leaves the old file
// as it was: its log is not folded in, and a log this connection made is
// removed again.
class TargetHold {
 public:
  enum class State { Held, Free, Busy, ReadOnly, Failed };

  explicit TargetHold(const std::string& path) : log_(path + "-wal"), logWasThere_(Exists(log_)) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
      state_ = State::Free;
      return;
    }
    int code = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    if (code == SQLITE_OK) {
      sqlite3_extended_result_codes(db_, 1);
      sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      code = sqlite3_exec(db_, "PRAGMA locking_mode=EXCLUSIVE; BEGIN IMMEDIATE", nullptr, nullptr,
                          nullptr);
    }
    switch (code & 0xff) {
      case SQLITE_OK:
        state_ = sqlite3_db_readonly(db_, "main") == 1 ? State::ReadOnly : State::Held;
        break;
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        state_ = State::Busy;
        break;
      case SQLITE_READONLY:
        state_ = State::ReadOnly;
        break;
      case SQLITE_NOTADB:
      case SQLITE_CORRUPT:
        // Read far enough to see the damage: no server holds it, and none
        // would (a server moves a damaged file aside).
        state_ = State::Free;
        break;
      default:
        state_ = State::Failed;
        problem_ = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
    }
  }
  TargetHold(const TargetHold&) = delete;
  TargetHold& operator=(const TargetHold&) = delete;
  ~TargetHold() {
    if (db_ != nullptr) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(db_);
    }
    if (state_ == State::Held && !replaced_ && !logWasThere_) RemoveIfThere(log_);
  }

  State state() const { return state_; }
  const std::string& problem() const { return problem_; }
  // The file was replaced: its log went with it.
  void Replaced() { replaced_ = true; }

 private:
  sqlite3* db_ = nullptr;
  std::string log_;
  bool logWasThere_;
  bool replaced_ = false;
  State state_ = State::Failed;
  std::string problem_;
};

// The copy beside the target, removed again unless it was renamed into place.
class Copy {
 public:
  explicit Copy(const std::string& target) : path_(target + ".restore-XXXXXX") {
    // Made with mode 0600: nobody reads it before it has the target's mode.
    fd_ = mkostemp(path_.data(), O_CLOEXEC);
  }
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;
  ~Copy() {
    Close();
    if (!placed_) {
      for (const char* suffix : {"", "-wal", "-shm"}) RemoveIfThere(path_ + suffix);
    }
  }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  void Placed() { placed_ = true; }

 private:
  std::string path_;
  int fd_ = -1;
  bool placed_ = false;
};

// Copies the file `from` into the open file `to`.
bool CopyInto(const std::string& from, int to, std::string& problem) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    problem = "cannot read " + from + ": " + ErrnoText();
    return false;
  }
  std::vector<char> buffer(1 << 20);
  bool copied = true;
  for (;;) {
    const ssize_t got = read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) break;
    if (got < 0) {
      problem = "cannot read " + from + ": " + ErrnoText();
      copied = false;
      break;
    }
    if (!WriteAll(to, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
      problem = "cannot write the copy: " + ErrnoText();
      copied = false;
      break;
    }
  }
  close(in);
  return copied;
}

struct Contents {
  std::int64_t messages = 0;
  std::int64_t forums = 0;
};

// Every page of the copy read (PRAGMA integrity_check) and its messages
// counted; false with what is wrong with it. The copy, not the backup, is
// checked: what is checked is what goes in place.
bool CheckCopy(const std::string& path, Contents& contents, std::string& problem) {
  sqlite3* db = nullptr;
  int code = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  // Exclusive locking keeps the log's index in memory: no -shm beside it.
  if (code == SQLITE_OK) code = sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
  sqlite3_stmt* statement = nullptr;
  if (code == SQLITE_OK) code = sqlite3_prepare_v2(db, "PRAGMA integrity_check(10)", -1, &statement, nullptr);
  std::string findings;
  while (code == SQLITE_OK || code == SQLITE_ROW) {
    code = sqlite3_step(statement);
    if (code != SQLITE_ROW) break;
    const auto* row = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    findings += (findings.empty() ? "" : "; ") + std::string(row != nullptr ? row : "");
  }
  sqlite3_finalize(statement);
  statement = nullptr;
  bool sound = code == SQLITE_DONE && findings == "ok";
  if (code != SQLITE_DONE) {
    problem = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  } else if (!sound) {
    problem = findings;
  } else if (sqlite3_prepare_v2(db, "SELECT count(*), count(DISTINCT forum) FROM message", -1,
                                &statement, nullptr) != SQLITE_OK ||
             sqlite3_step(statement) != SQLITE_ROW) {
    sound = false;
    problem = "it holds no history (" + std::string(sqlite3_errmsg(db)) + ")";
  } else {
    contents.messages = sqlite3_column_int64(statement, 0);
    contents.forums = sqlite3_column_int64(statement, 1);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return sound;
}

// Gives the copy the owner, group and mode of the file it replaces. Only
// root may give a file away; another user's copy keeps its own group when
// that one cannot be set (the owner was checked before).
bool TakeOwnerAndMode(int fd, const struct stat* replaced, std::string& problem) {
  if (replaced == nullptr) {
    // As the server would have made it.
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0644 & ~mask) == 0) return true;
    problem = "cannot set the copy's mode: " + ErrnoText();
    return false;
  }
  if (fchown(fd, replaced->st_uid, replaced->st_gid) != 0 &&
      (geteuid() == 0 || replaced->st_uid != geteuid())) {
    problem = "cannot give the copy to " + UserName(replaced->st_uid) + ":" +
              GroupName(replaced->st_gid) + ": " + ErrnoText();
    return false;
  }
  if (fchmod(fd, replaced->st_mode & 07777) != 0) {
    problem = "cannot give the copy mode " + ModeText(replaced->st_mode) + ": " + ErrnoText();
    return false;
  }
  return true;
}

// The rename reaches the disk with the directory.
void SyncDirectory(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

std::string Count(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

bool RestoreHistory(const std::string& backup, const std::string& target, std::string& report) {
  struct stat from {};
  if (stat(backup.c_str(), &from) != 0) {
    report = "cannot read " + backup + ": " + ErrnoText();
    return false;
  }
  if (!S_ISREG(from.st_mode)) {
    report = backup + " is not a file";
    return false;
  }
  if (Exists(backup + "-wal")) {
    report = backup + "-wal exists: the backup's last changes are in that log, not in " + backup +
             "; fold them in first (sqlite3 " + backup + " 'PRAGMA wal_checkpoint(TRUNCATE)')";
    return false;
  }
  // A link is followed, as SQLite follows it: the log lies beside the file.
  std::string path = target;
  struct stat link {};
  if (lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    char resolved[PATH_MAX];
    if (realpath(target.c_str(), resolved) != nullptr) path = resolved;
  }
  struct stat old {};
  const bool replaces = stat(path.c_str(), &old) == 0;
  if (replaces && !S_ISREG(old.st_mode)) {
    report = target + " is not a file";
    return false;
  }
  if (replaces && old.st_dev == from.st_dev && old.st_ino == from.st_ino) {
    report = backup + " is the history file itself";
    return false;
  }
  if (replaces && geteuid() != 0 && old.st_uid != geteuid()) {
    const std::string owner = UserName(old.st_uid);
    report = target + " belongs to " + owner + " and only root can give the restored file to " +
             owner + ": ";
    // A file of root's in a server's directory was most likely copied in
    // by root, and the server cannot write it: say how to undo that too.
    report += old.st_uid == 0 ? "run the restore as root (the file stays root's), or give " +
                                    target + " back to the server's user first (chown)"
                              : "run the restore as " + owner + " (sudo -u " + owner +
                                    " gabbleton restore ...) or as root";
    return false;
  }

  TargetHold hold(path);
  switch (hold.state()) {
    case TargetHold::State::Busy:
      report = target + " is in use by a running server: stop it first (systemctl stop gabbleton)";
      return false;
    case TargetHold::State::ReadOnly:
      report = target + " cannot be written by " + UserName(geteuid()) + " (mode " +
               ModeText(old.st_mode) + "), so it cannot be told apart from one a server holds: " +
               "make it writable (chmod u+w) or restore as root";
      return false;
    case TargetHold::State::Failed:
      report = "cannot open " + target + ": " + hold.problem();
      return false;
    case TargetHold::State::Held:
    case TargetHold::State::Free:
      break;
  }

  Copy copy(path);
  if (copy.fd() < 0) {
    report = "cannot make a file beside " + target + ": " + ErrnoText();
    return false;
  }
  std::string problem;
  Contents contents;
  if (!CopyInto(backup, copy.fd(), problem)) {
    report = problem + "; " + target + " is as it was";
    return false;
  }
  if (!CheckCopy(copy.path(), contents, problem)) {
    report = backup + " is not a sound history file (" + problem + "); " + target + " is as it was";
    return false;
  }
  if (!TakeOwnerAndMode(copy.fd(), replaces ? &old : nullptr, problem)) {
    report = problem + "; " + target + " is as it was";
    return false;
  }
  struct stat placed {};
  if (fsync(copy.fd()) != 0 || fstat(copy.fd(), &placed) != 0) {
    report = "cannot write the copy: " + ErrnoText() + "; " + target + " is as it was";
    return false;
  }
  copy.Close();
  // The log of the file replaced, left by a crash, would be replayed over
  // the backup at the next start: it goes first.
  for (const char* suffix : {"-wal", "-shm"}) {
    if (!RemoveIfThere(path + suffix)) {
      report = "cannot remove " + path + suffix + ": " + ErrnoText();
      return false;
    }
  }
  if (std::rename(copy.path().c_str(), path.c_str()) != 0) {
    report = "cannot put the copy in place of " + target + ": " + ErrnoText();
    return false;
  }
  copy.Placed();
  hold.Replaced();
  SyncDirectory(path);
  report = target + " restored from " + backup + ": " +
           Count(contents.messages, "message", "messages") + " in " +
           Count(contents.forums, "forum", "forums") + "; owner " + UserName(placed.st_uid) + ":" +
           GroupName(placed.st_gid) + ", mode " + ModeText(placed.st_mode);
  return true;
}

}  // namespace gabbleton
