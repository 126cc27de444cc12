#include "stats/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/write_all.h"

namespace gabbleton {

bool LogFile::StillNamed() const {
  struct stat named {};
  return ::stat(name_, &named) == 0 && named.st_dev == device_ && named.st_ino == inode_;
}

void LogFile::Append(std::string_view line) {
  if (descriptor_ >= 0 && !StillNamed()) Close();
  if (descriptor_ < 0) {
    descriptor_ = ::open(name_, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (descriptor_ < 0) return;
    struct stat opened {};
    if (::fstat(descriptor_, &opened) != 0) {
      Close();
      return;
    }
    device_ = opened.st_dev;
    inode_ = opened.st_ino;
  }
  WriteAll(descriptor_, line);
}

void LogFile::Close() {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
}

}  // namespace gabbleton
