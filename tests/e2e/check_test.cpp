// `gabbleton --check FILE` run as the operator runs it, and the same
// problems on stderr when the server starts with the file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace gabbleton::e2e {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A working directory of the test's own, removed at its end.
class CheckDirectory {
 public:
  CheckDirectory() {
    std::string pattern = (fs::temp_directory_path() / "gabbleton-check-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  ~CheckDirectory() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

struct CheckRun {
  int status = -1;
  std::string out;
  std::string err;
};

// `gabbleton --check ARGS` in `dir`; killed after 20 s.
CheckRun RunCheck(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--check"};
  all.insert(all.end(), args.begin(), args.end());
  const fs::path out = dir / "check-out.txt";
  const fs::path err = dir / "check-err.txt";
  CheckRun run;
  run.status = WaitForProgram(StartProgram(GABBLETON_BINARY, dir, geteuid(), all, out, err),
                              std::chrono::seconds(20));
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  fs::remove(out);
  fs::remove(err);
  return run;
}

TEST(CheckTest, ReportsEachProblemWithItsLineAndExitsByTheVerdict) {
  struct Case {
    const char* what;
    std::string file;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"a sound file", "[Gabbleton]\r\nPortNumber=8001\r\n[Forums]\r\nForum#001=Chess\r\n", 0,
       "gabbleton: my.ini: the settings are sound\n", ""},
      {"a misspelt key", "[Gabbleton]\nListenAddres=127.0.0.1\n", 1, "",
       "gabbleton: my.ini:2: unknown key \"ListenAddres\" is not read (did you mean "
       "ListenAddress?)\n"
       "gabbleton: my.ini: 1 problem\n"},
      {"a bad value", "[Gabbleton]\r\nPortNumber=8001\r\nFloodLimit=five\r\n", 1, "",
       "gabbleton: my.ini:3: FloodLimit \"five\" is not P/S (at most P messages in any S "
       "seconds, as 5/10) or 0 (no limit)\n"
       "gabbleton: my.ini: 1 problem\n"},
      {"a forum listed twice and a bad port",
       "[Gabbleton]\r\nPortNumber=80000\r\n[Forums]\r\nForum#001=Chess\r\nForum#002=CHESS\r\n", 1,
       "",
       "gabbleton: my.ini:2: PortNumber \"80000\" is not a port number: it must be a whole number "
       "from 0 to 65535\n"
       "gabbleton: my.ini:5: forum \"CHESS\" is listed again (as forum 2, after forum 1); both "
       "show the same history, so give each forum a name of its own\n"
       "gabbleton: my.ini: 2 problems\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CheckDirectory directory;
    std::ofstream(directory.dir() / "my.ini", std::ios::binary) << c.file;
    const CheckRun run = RunCheck(directory.dir(), {"my.ini"});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    // The check changes nothing on disk.
    EXPECT_EQ(ReadFile(directory.dir() / "my.ini"), c.file);
  }
}

TEST(CheckTest, DefaultFileMissingFileAndUsageErrors) {
  CheckDirectory directory;
  // Without a file named, Gabbleton.INI here; a missing one is not made.
  const CheckRun missing = RunCheck(directory.dir(), {});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "gabbleton: Gabbleton.INI: no such file (the server would create it empty and start "
            "with every default)\n");
  EXPECT_FALSE(fs::exists(directory.dir() / "Gabbleton.INI"));

  std::ofstream(directory.dir() / "Gabbleton.INI", std::ios::binary) << "[Gabbleton]\nIdleLimit=x\n";
  const CheckRun found = RunCheck(directory.dir(), {});
  EXPECT_EQ(found.status, 1);
  EXPECT_EQ(found.err,
            "gabbleton: Gabbleton.INI:2: IdleLimit \"x\" is not a whole number from 0 to 32767\n"
            "gabbleton: Gabbleton.INI: 1 problem\n");

  fs::create_directory(directory.dir() / "folder");
  const CheckRun unreadable = RunCheck(directory.dir(), {"folder"});
  EXPECT_EQ(unreadable.status, 2);
  EXPECT_EQ(unreadable.err, "gabbleton: folder: cannot be read: it is a directory\n");

  const CheckRun usage = RunCheck(directory.dir(), {"a.ini", "b.ini"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err, "Usage: gabbleton --check [FILE]\n");
}

// The server starts as before with a misspelt key and says so on stderr,
// once, with the line.
TEST(CheckTest, TheServerWarnsOfEachProblemOnceAtStart) {
  ServerOptions options;
  // The harness writes nine [Gabbleton] lines before these.
  options.settings = "FloodLimt=5/10\r\nConversation=yes\r\n";
  options.forums = "Forum#001=Chess\r\nForum#002=chess\r\n";
  ServerProcess server(options);
  const std::string answer = Exchange(server.port(), "GET /Gabbleton/ HTTP/1.0\r\n\r\n");
  EXPECT_NE(answer.find("HTTP/1.0 200 OK"), std::string::npos) << answer;

  const std::string err = server.Stderr();
  const std::string expected[] = {
      "gabbleton: Gabbleton.INI:10: unknown key \"FloodLimt\" is not read (did you mean "
      "FloodLimit?)\n",
      "gabbleton: Gabbleton.INI:11: Conversation \"yes\" is not 0 (the forum page) or 1 (the "
      "conversation page)\n",
      "gabbleton: Gabbleton.INI:14: forum \"chess\" is listed again (as forum 2, after forum 1); "
      "both show the same history, so give each forum a name of its own\n",
  };
  for (const std::string& line : expected) {
    const std::size_t at = err.find(line);
    EXPECT_NE(at, std::string::npos) << line << "\n" << err;
    if (at != std::string::npos) {
      EXPECT_EQ(err.find(line, at + 1), std::string::npos) << err;
    }
  }
  EXPECT_EQ(err.find("Gabbleton.INI: forum \"chess\""), std::string::npos)
      << "the old unnumbered warning is gone: " << err;
}

}  // namespace
}  // namespace gabbleton::e2e
