// A log file kept open from one line to the next.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace gabbleton {

// A line is one write on a descriptor opened for appending, or, held with
// the other lines of its turn of the loop, part of one write as the turn
// ends: then the system has it within the turn, and only a crash inside the
// turn itself loses lines.
// The name is looked up again by FollowName, which the server's tick calls
// (not before each line, which would cost a system call per line): once the
// operator has moved or deleted the file, the next line after that starts a
// new file under the name. Lines logged in between reach the moved file,
// which a rotation keeps whole.
class LogFile {
 public:
  explicit LogFile(const char* name) : name_(name) {}
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // A file that cannot be opened or written loses the line: false, and
  // LastError says why.
  bool Append(std::string_view line);
  // Keeps a line for Flush, which writes every line kept in one write;
  // Flush gives false when they are lost, HeldLines how many there are.
  void Hold(std::string_view line);
  bool Flush();
  std::size_t HeldLines() const { return heldLines_; }
  // Closes the file once its name no longer leads to it.
  void FollowName();
  void Close();
  const char* Name() const { return name_; }
  const char* LastError() const { return lastError_; }

 private:
  bool StillNamed() const;
  bool Failed();

  const char* name_;
  int descriptor_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  const char* lastError_ = "";
  std::string held_;
  std::size_t heldLines_ = 0;
};

}  // namespace gabbleton
