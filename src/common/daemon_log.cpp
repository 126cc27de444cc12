#include "common/daemon_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/write_all.h"

namespace gabbleton {

namespace {

constexpr std::string_view Prefix = "gabbleton: ";

void Write(LogPriority priority, std::string_view words) {
  // Looked up once: the variable is set before the program starts or never.
  static const bool journal = WritingToJournal();
  WriteAll(STDERR_FILENO, DaemonLogLine(priority, words, journal));
}

}  // namespace

std::string DaemonLogLine(LogPriority priority, std::string_view words, bool journal) {
  // Callers that name the program themselves are not named twice; the
  // start-up notice names it with its version ("gabbleton 1.0.1: ...").
  while (words.starts_with(Prefix)) words.remove_prefix(Prefix.size());
  const bool named = words.starts_with("gabbleton ");
  std::string line;
  line.reserve(words.size() + Prefix.size() + 4);
  if (journal) {
    line.push_back('<');
    line.push_back(static_cast<char>('0' + static_cast<int>(priority)));
    line.push_back('>');
  }
  if (!named) line.append(Prefix);
  // A line break inside would start a line without its priority and name.
  for (const char c : words) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');
  return line;
}

bool WritingToJournal() {
  // The variable names the stream as "DEVICE:INODE"; a stderr sent elsewhere
  // by hand (a shell under the service, say) is no journal.
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat err {};
  if (fstat(STDERR_FILENO, &err) != 0) return false;
  return err.st_dev == device && err.st_ino == inode;
}

void LogInfo(std::string_view words) { Write(LogPriority::Info, words); }
void LogWarning(std::string_view words) { Write(LogPriority::Warning, words); }
void LogError(std::string_view words) { Write(LogPriority::Error, words); }

}  // namespace gabbleton
