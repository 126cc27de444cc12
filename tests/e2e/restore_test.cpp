// `gabbleton restore` from outside: a crash after a backup undone, a server
// that still holds its file, damaged backups, and the owner and mode of the
// file replaced.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace gabbleton::e2e {
namespace {

// As root the server runs as nobody, as the package runs it as gabbleton.
ServerOptions HistoryOptions() {
  ServerOptions options;
  options.forums = "Forum#001=Chess\r\n";
  options.settings = "HistoryFile=history.db\r\n";
  options.unprivileged = true;
  return options;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// `gabbleton restore ARGS` in the server's working directory as `uid`.
CtlRun Restore(const ServerProcess& server, uid_t uid, const std::vector<std::string>& args) {
  const std::filesystem::path out = server.dir() / "restore-out.txt";
  std::vector<std::string> all = {"restore"};
  all.insert(all.end(), args.begin(), args.end());
  CtlRun run;
  run.status = WaitForProgram(StartProgram(GABBLETON_BINARY, server.dir(), uid, all, out, out),
                              std::chrono::seconds(60));
  run.out = ReadFile(out);
  return run;
}

// The texts of Chess's kept messages, in order (`gabbleton ctl history`).
std::vector<std::string> Texts(const ServerProcess& server) {
  const CtlRun run = RunCtl(server, {"history", "Chess"});
  EXPECT_EQ(run.status, 0) << run.out;
  std::vector<std::string> texts;
  const std::regex line(R"(\[\d+\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} [^:]*: (.*))");
  std::istringstream lines(run.out);
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (std::regex_match(text, match, line)) texts.push_back(match[1].str());
    else ADD_FAILURE() << "not a history line: " << text;
  }
  return texts;
}

// Names in the working directory that a restore must not leave behind.
std::vector<std::string> Leftovers(const ServerProcess& server) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(server.dir())) {
    const std::string name = entry.path().filename().string();
    if (name.find(".restore-") != std::string::npos || name == "history.db-wal" ||
        name == "history.db-shm") {
      found.push_back(name);
    }
  }
  return found;
}

void Post(const ServerProcess& server, const std::string& text) {
  const CtlRun run = RunCtl(server, {"post", "1", text});
  ASSERT_EQ(run.status, 0) << run.out;
}

TEST(RestoreTest, ACrashAfterABackupIsUndoneWithoutReplayingTheCrashedLog) {
  const ServerOptions options = HistoryOptions();
  ServerProcess server(options);
  Post(server, "kept one");
  Post(server, "kept two");
  ASSERT_EQ(RunCtl(server, {"backup", "backup.db"}).status, 0);
  Post(server, "lost three");
  Post(server, "lost four");
  server.Kill();
  const std::filesystem::path file = server.dir() / "history.db";
  // The crash left the later messages in the log, where the next start
  // would replay them over whatever is put in the file's place.
  struct stat log {};
  ASSERT_EQ(stat((server.dir() / "history.db-wal").c_str(), &log), 0);
  ASSERT_GT(log.st_size, 0);
  // As root: the file belongs to the server's user (nobody) with a mode of
  // its own, and the restore, run as root, must keep both.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  }
  struct stat old {};
  ASSERT_EQ(stat(file.c_str(), &old), 0);

  const CtlRun run = Restore(server, geteuid(), {"backup.db"});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(std::regex_match(
      run.out, std::regex(R"(history\.db restored from backup\.db: 4 messages in 2 forums; )"
                          R"(owner [^:\s]+:[^,\s]+, mode 0\d{3}\n)")))
      << run.out;
  struct stat now {};
  ASSERT_EQ(stat(file.c_str(), &now), 0);
  EXPECT_NE(now.st_ino, old.st_ino) << "the file was written over, not replaced";
  EXPECT_EQ(now.st_uid, old.st_uid);
  EXPECT_EQ(now.st_gid, old.st_gid);
  EXPECT_EQ(now.st_mode & 07777, old.st_mode & 07777);
  if (root) {
    EXPECT_EQ(now.st_mode & 07777, 0640u);
  }
  EXPECT_EQ(Leftovers(server), std::vector<std::string>{});

  server.Restart(options);
  EXPECT_EQ(Texts(server), (std::vector<std::string>{"Welcome !", "kept one", "kept two"}));
  // The restored file is the server's to write: numbering goes on from it.
  EXPECT_EQ(RunCtl(server, {"post", "1", "after"}).out, "posted as message 4\n");
  EXPECT_EQ(Texts(server).back(), "after");
  const CtlRun status = RunCtl(server, {"status"});
  EXPECT_NE(status.out.find("history writes failed: 0\n"), std::string::npos) << status.out;
}

TEST(RestoreTest, ARunningServerKeepsItsFile) {
  const ServerOptions options = HistoryOptions();
  ServerProcess server(options);
  Post(server, "one");
  ASSERT_EQ(RunCtl(server, {"backup", "backup.db"}).status, 0);
  Post(server, "two");
  // A server holds a file it made, and one it found at start (after a
  // crash, with a log to recover) alike.
  for (const bool restarted : {false, true}) {
    if (restarted) {
      server.Kill();
      server.Restart(options);
    }
    struct stat before {};
    ASSERT_EQ(stat((server.dir() / "history.db").c_str(), &before), 0);
    // As the server's own user and as root alike.
    std::vector<uid_t> users = {server.uid()};
    if (geteuid() != server.uid()) users.push_back(geteuid());
    for (const uid_t uid : users) {
      const CtlRun run = Restore(server, uid, {"backup.db"});
      EXPECT_EQ(run.status, 1) << "as " << uid << ": " << run.out;
      EXPECT_EQ(run.out,
                "gabbleton restore: history.db is in use by a running server: stop it first "
                "(systemctl stop gabbleton)\n");
    }
    // The file the server holds is the one it opened (its checkpoints may
    // change its bytes meanwhile).
    struct stat after {};
    ASSERT_EQ(stat((server.dir() / "history.db").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    for (const auto& entry : std::filesystem::directory_iterator(server.dir())) {
      EXPECT_EQ(entry.path().filename().string().find(".restore-"), std::string::npos)
          << entry.path();
    }
    EXPECT_EQ(Texts(server), (std::vector<std::string>{"Welcome !", "one", "two"}));
  }
  Post(server, "three");
  const CtlRun status = RunCtl(server, {"status"});
  EXPECT_NE(status.out.find("history writes failed: 0\n"), std::string::npos) << status.out;
}

TEST(RestoreTest, ADamagedBackupIsRefusedAndTheFileStaysAsItWas) {
  ServerOptions options = HistoryOptions();
  ServerProcess server(options);
  Post(server, "one");
  ASSERT_EQ(RunCtl(server, {"backup", "good.db"}).status, 0);
  Post(server, "two");
  server.Kill();
  const std::string good = ReadFile(server.dir() / "good.db");
  ASSERT_GE(good.size(), 3 * 4096u) << "a backup of a few pages at least";
  const std::string file = ReadFile(server.dir() / "history.db");
  const std::string log = ReadFile(server.dir() / "history.db-wal");
  const std::vector<std::string> leftovers = Leftovers(server);

  const struct {
    const char* name;
    std::string content;
    const char* why;
  } cases[] = {
      {"garbage", std::string(3000, 'x'), "(file is not a database)"},
      {"cut-short", good.substr(0, good.size() / 2), "(database disk image is malformed)"},
      // An empty file is a sound, empty database: it holds no history.
      {"empty", "", "(it holds no history (no such table: message))"},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.name) + ".db";
    WriteFile(server.dir() / name, c.content);
    const CtlRun run = Restore(server, geteuid(), {name, "--history", "history.db"});
    EXPECT_EQ(run.status, 1) << c.name << ": " << run.out;
    EXPECT_EQ(run.out, "gabbleton restore: " + name + " is not a sound history file " + c.why +
                           "; history.db is as it was\n")
        << c.name;
    EXPECT_TRUE(ReadFile(server.dir() / "history.db") == file) << c.name;
    EXPECT_TRUE(ReadFile(server.dir() / "history.db-wal") == log) << c.name;
    EXPECT_EQ(Leftovers(server), leftovers) << c.name;
  }
  // The same backup whole is restored.
  const CtlRun run = Restore(server, geteuid(), {"good.db", "--history", "history.db"});
  EXPECT_EQ(run.status, 0) << run.out;
  server.Restart(options);
  EXPECT_EQ(Texts(server), (std::vector<std::string>{"Welcome !", "one"}));
}

// Copied in as root, the file is root's and the server's writes fail: the
// server's user is told whose it is instead of making it worse.
TEST(RestoreTest, AFileOfAnotherUserIsRefusedNamingItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another user";
  ServerProcess server(HistoryOptions());
  ASSERT_EQ(RunCtl(server, {"backup", "backup.db"}).status, 0);
  server.Kill();
  ASSERT_EQ(chown((server.dir() / "history.db").c_str(), 0, 0), 0);
  const std::string before = ReadFile(server.dir() / "history.db");
  const CtlRun run = Restore(server, server.uid(), {"backup.db"});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_EQ(run.out,
            "gabbleton restore: history.db belongs to root and only root can give the restored "
            "file to root: run the restore as root (the file stays root's), or give history.db "
            "back to the server's user first (chown)\n");
  EXPECT_TRUE(ReadFile(server.dir() / "history.db") == before);
}

}  // namespace
}  // namespace gabbleton::e2e
