#include "stats/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/daemon_log.h"
#include "common/write_all.h"

namespace gabbleton {

bool LogFile::StillNamed() const {
  struct stat named {};
  return ::stat(name_, &named) == 0 && named.st_dev == device_ && named.st_ino == inode_;
}

void LogFile::FollowName() {
  if (descriptor_ >= 0 && !StillNamed()) Close();
}

bool LogFile::Append(std::string_view line) {
  if (descriptor_ < 0) {
    descriptor_ = ::open(name_, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (descriptor_ < 0) return Failed();
    struct stat opened {};
    if (::fstat(descriptor_, &opened) != 0) {
      Failed();
      Close();
      return false;
    }
    device_ = opened.st_dev;
    inode_ = opened.st_ino;
  }
  if (!WriteAll(descriptor_, line)) return Failed();
  return true;
}

void LogFile::Hold(std::string_view line) {
  held_.append(line);
  ++heldLines_;
}

bool LogFile::Flush() {
  if (held_.empty()) return true;
  const bool written = Append(held_);
  held_.clear();
  heldLines_ = 0;
  return written;
}

bool LogFile::Failed() {
  lastError_ = std::strerror(errno);
  return false;
}

LogFile::~LogFile() {
  // Lines held for a turn that never ended are written now; if they cannot
  // be, nobody else is left to say so.
  const std::size_t lines = heldLines_;
  if (lines > 0 && !Flush()) {
    LogWarning(std::to_string(lines) + " lines could not be written to " + name_ + ": " + lastError_);
  }
  Close();
}

void LogFile::Close() {
  // Lines held for the turn still belong to the file being closed.
  if (descriptor_ >= 0 && !held_.empty()) {
    if (WriteAll(descriptor_, held_)) {
      held_.clear();
      heldLines_ = 0;
    } else {
      Failed();  // kept for the next file under the name
    }
  }
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
}

}  // namespace gabbleton
