// The daemon log's lines: one program name each, the journal's priority
// prefix under systemd, never a second line inside one.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/startup.h"
#include "common/daemon_log.h"

namespace gabbleton::testing {
namespace {

TEST(DaemonLog, EachLineNamesTheProgramOnceWithItsPriorityInTheJournal) {
  struct Case {
    LogPriority priority;
    std::string words;
    bool journal;
    std::string line;
  };
  const Case cases[] = {
      {LogPriority::Info, "stopping: SIGTERM", false, "gabbleton: stopping: SIGTERM\n"},
      {LogPriority::Info, "stopping: SIGTERM", true, "<6>gabbleton: stopping: SIGTERM\n"},
      {LogPriority::Warning, "gabbleton: Gabbleton.INI:3: unknown key", true,
       "<4>gabbleton: Gabbleton.INI:3: unknown key\n"},
      {LogPriority::Error, "gabbleton: gabbleton: start-up failed: x", false,
       "gabbleton: start-up failed: x\n"},
      {LogPriority::Error, "start-up failed: x", true, "<3>gabbleton: start-up failed: x\n"},
      // The start-up notice names the program with its version.
      {LogPriority::Info, "gabbleton 1.0.1: serving on port 8001 ", true,
       "<6>gabbleton 1.0.1: serving on port 8001 \n"},
      {LogPriority::Warning, "a box\r\nof two lines\n", false, "gabbleton: a box  of two lines \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    EXPECT_EQ(DaemonLogLine(c.priority, c.words, c.journal), c.line);
  }
}

// Only the stream systemd named is the journal: stderr sent elsewhere by
// hand, or a variable that names no stream, is not.
TEST(DaemonLog, TheJournalIsTheStreamTheVariableNames) {
  struct stat err {};
  ASSERT_EQ(fstat(STDERR_FILENO, &err), 0);
  const std::string own = std::to_string(err.st_dev) + ":" + std::to_string(err.st_ino);
  const std::string other = std::to_string(err.st_dev) + ":" + std::to_string(err.st_ino + 1);
  struct Case {
    const char* value;  // nullptr: unset
    bool journal;
  };
  const Case cases[] = {{nullptr, false}, {"", false}, {"x", false},
                        {other.c_str(), false}, {own.c_str(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      unsetenv("JOURNAL_STREAM");
    } else {
      setenv("JOURNAL_STREAM", c.value, 1);
    }
    EXPECT_EQ(WritingToJournal(), c.journal);
  }
  unsetenv("JOURNAL_STREAM");
}

// What the start-up line names: each address with its port (an IPv6 one in
// brackets), the metrics listener, the history file, the settings file.
TEST(DaemonLog, TheStartLineNamesEveryAddressAndFile) {
  struct Case {
    std::string listen;
    std::string metrics;
    std::string history;
    std::string served;
  };
  const std::vector<Case> cases = {
      {"", "", "", "0.0.0.0:8001 (headless); no metrics listener; no history file"},
      {"127.0.0.1, ::1", "127.0.0.1:9100", "chat.db",
       "127.0.0.1:8001 and [::1]:8001 (headless); metrics on 127.0.0.1:9100; history chat.db"},
      {"10.0.0.1,10.0.0.2, ::", "", "/var/lib/gabbleton/chat.db",
       "10.0.0.1:8001, 10.0.0.2:8001 and [::]:8001 (headless); no metrics listener; history "
       "/var/lib/gabbleton/chat.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    ServerSettings settings;
    settings.PortNumber = "8001";
    settings.ListenAddress = c.listen;
    settings.MetricsAddress = c.metrics;
    settings.HistoryFile = c.history;
    EXPECT_EQ(ServingText(settings, "headless", "/srv/Gabbleton.INI"),
              std::string("gabbleton ") + ServerVersionText + ": serving on port 8001 at " + c.served +
                  "; settings /srv/Gabbleton.INI");
  }
}

}  // namespace
}  // namespace gabbleton::testing
