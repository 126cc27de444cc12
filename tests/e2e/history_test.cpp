// The history file from outside: crashes under steady posting, restarts,
// forums moved and deleted, a damaged file, a read-only one, bans, erasing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace gabbleton::e2e {
namespace {

using std::chrono::milliseconds;

// Runs the server as a process of its own and judges what it stores by ctl output, by the pages it
// serves and by the files in its directory. The options built here turn the history on. A typical
// test writes through ctl or a posted form, restarts or kills the server, and reads the result
// back through History and Texts. The directory with history.db outlives Restart, so state from
// before can be compared with state after. A fresh forum already holds "Welcome !" as message 1,
// so the first line posted to it is message 2; the expected numbers and lists below rest on that.
ServerOptions HistoryOptions(const std::string& forums = "Forum#001=Chess\r\n") {
  ServerOptions options;
  options.forums = forums;
  options.settings = "HistoryFile=history.db\r\n";
  return options;
}

// `gabbleton ctl history FORUM`: number and text of each line, in order.
struct Kept {
  std::int64_t number;
  std::string text;
};

// Parses the plain ctl output line by line. A bad exit status or an unreadable line fails the test
// without ending it, so the caller still gets the lines that did parse.
std::vector<Kept> History(const ServerProcess& server, const std::string& forum) {
  const CtlRun run = RunCtl(server, {"history", forum});
  EXPECT_EQ(run.status, 0) << run.out;
  std::vector<Kept> kept;
  // The author part stops at the first colon and the text takes the rest, so "Ann: a: b" yields
  // the text "a: b". The whole line must match, so stray output counts as a failure.
  const std::regex line(R"(\[(\d+)\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} [^:]*: (.*))");
  std::istringstream lines(run.out);
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (!std::regex_match(text, match, line)) {
      ADD_FAILURE() << "not a history line: " << text;
      continue;
    }
    kept.push_back({std::stoll(match[1].str()), match[2].str()});
  }
  return kept;
}

std::vector<std::string> Texts(const std::vector<Kept>& kept) {
  std::vector<std::string> texts;
  for (const Kept& k : kept) texts.push_back(k.text);
  return texts;
}

std::string Post(int port, const std::string& body) {
  return Exchange(port, PostRequest("/Forum.X", body));
}

// A visitor who enters forum 0 and posts numbered lines as fast as the
// server answers, noting each line whose page came back with it on it.
void PostUntilTheServerGoes(int port, const std::string& name, std::vector<std::string>& confirmed,
                            const std::atomic<bool>& stop) {
  // An exception that leaves a thread's function ends the whole test program, and a killed server
  // makes exchanges fail here as a matter of course.
  try {
    const std::string entered = BodyOf(Post(port, ChatBody(name, "0", "", "-1", "NEWUSER")));
    const std::string userId = Hidden(entered, "User_ID");
    if (userId == "<missing>") return;
    for (int k = 0; k < 100000 && !stop; ++k) {
      // The name is unique to the round and the poster, and k to the line, so a text such as
      // "r4c1n7" is sent once in the whole test.
      const std::string text = name + "n" + std::to_string(k);
      const std::string page = Post(port, ChatBody(name, "1", text, userId, NowTextAgo(0)));
      // The closing tag ends the match: without it, "r0c0n1" would also be found in a page that
      // shows only "r0c0n10".
      if (page.find(text + "</TD>") == std::string::npos) return;
      confirmed.push_back(text);
    }
  } catch (const std::exception&) {
    // The server is gone: nothing more is confirmed.
  }
}

TEST(HistoryTest, CrashesUnderSteadyPostingLoseNoConfirmedMessage) {
  ServerOptions options = HistoryOptions();
  options.settings += "HistoryLimit=0\r\n";  // every confirmed message stays to be counted
  ServerProcess server(options);
  std::mt19937 random(std::random_device{}());
  std::vector<std::string> confirmed;
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> stop = false;
    // One list for each thread, so the posters need no lock. The outer vector keeps its size,
    // which keeps the references handed to the threads valid.
    std::vector<std::vector<std::string>> confirmedBy(3);
    std::vector<std::thread> posters;
    for (int c = 0; c < 3; ++c) {
      const std::string name = "r" + std::to_string(round) + "c" + std::to_string(c);
      // std::thread copies its arguments, so the list and the flag have to go in as references.
      posters.emplace_back(PostUntilTheServerGoes, server.port(), name, std::ref(confirmedBy[c]),
                           std::cref(stop));
    }
    // A random wait makes the kill fall at a different point of the posting in each round.
    const int wait = std::uniform_int_distribution<int>(100, 600)(random);
    std::this_thread::sleep_for(milliseconds(wait));
    // The kill comes before stop is set, so that it strikes while posts are under way. The flag
    // only ends a poster that has not noticed yet.
    server.Kill();
    stop = true;
    // The lists may be read only once their threads have ended, and the threads must end before
    // the lists and the flag go out of scope.
    for (std::thread& poster : posters) poster.join();
    for (const auto& texts : confirmedBy) confirmed.insert(confirmed.end(), texts.begin(), texts.end());
    server.Restart(options);
  }
  ASSERT_GT(confirmed.size(), 100u) << "too few posts to show anything";

  const std::vector<Kept> kept = History(server, "0");
  ASSERT_FALSE(kept.empty());
  // Numbers run on from 1 without a gap or a repeat: across every crash
  // the numbering continued where the kept messages stopped.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    ASSERT_EQ(kept[i].number, static_cast<std::int64_t>(i) + 1) << "at " << i;
  }
  std::map<std::string, int> times;
  for (const Kept& k : kept) ++times[k.text];
  // A count of 0 means a confirmed line was lost, 2 that it was stored twice. Lines stored without
  // their answer reaching the poster are not checked here, since a crash may leave either outcome.
  for (const std::string& text : confirmed) EXPECT_EQ(times[text], 1) << text;
  // One welcome after 20 restarts: a forum that already has a history is not greeted again.
  EXPECT_EQ(times["Welcome !"], 1);
}

TEST(HistoryTest, RestartKeepsTheHistoryAndTheNumbering) {
  ServerProcess server(HistoryOptions());
  ASSERT_EQ(RunCtl(server, {"post", "1", "before", "restart"}).status, 0);
  const std::string entered = BodyOf(Post(server.port(), ChatBody("Ann", "0", "", "-1", "NEWUSER", "1")));
  ASSERT_NE(entered.find("User_ID"), std::string::npos) << entered;
  ASSERT_EQ(RunCtl(server, {"restart"}).status, 0);

  // A newcomer after the restart is shown what was said before it.
  const std::string page = BodyOf(Post(server.port(), ChatBody("Bob", "0", "", "-1", "NEWUSER", "1")));
  EXPECT_NE(page.find("before restart"), std::string::npos) << page;
  EXPECT_NE(page.find("Ann"), std::string::npos) << page;
  EXPECT_EQ(Texts(History(server, "Chess")).size(), 4u);  // welcome, post, Ann, Bob
  // Four lines are stored by now, two of them from before the restart, so the next number is 5.
  // Numbering that began anew would give a lower one.
  EXPECT_EQ(RunCtl(server, {"post", "1", "after"}).out, "posted as message 5\n");
}

TEST(HistoryTest, EachForumKeepsItsHistoryByNameWhenForumsMoveOrGo) {
  ServerProcess server(HistoryOptions("Forum#001=Chess\r\nForum#002=Go\r\nForum#003=Tennis\r\n"));
  ASSERT_EQ(RunCtl(server, {"post", "1", "chess", "talk"}).status, 0);
  ASSERT_EQ(RunCtl(server, {"post", "2", "go", "talk"}).status, 0);
  ASSERT_EQ(RunCtl(server, {"post", "3", "tennis", "talk"}).status, 0);

  // Go is deleted, Tennis moves up before Chess.
  server.Restart(HistoryOptions("Forum#001=Tennis\r\nForum#002=Chess\r\n"));
  // Asks by forum number, whereas the history is kept by name; the checks below show which name's
  // messages each number now leads to.
  const auto messages = [&](const std::string& id) { return RunCtl(server, {"messages", id}).out; };
  EXPECT_NE(messages("1").find("tennis talk"), std::string::npos) << messages("1");
  // Chess was number 1 before the move, so its talk would turn up here if the history followed the
  // number.
  EXPECT_EQ(messages("1").find("chess talk"), std::string::npos) << messages("1");
  EXPECT_NE(messages("2").find("chess talk"), std::string::npos) << messages("2");
  // Go is no longer in the settings, yet its stored lines can still be read by name.
  EXPECT_EQ(Texts(History(server, "Go")), (std::vector<std::string>{"Welcome !", "go talk"}));

  // Go comes back, with its history and its numbering.
  server.Restart(HistoryOptions("Forum#001=Tennis\r\nForum#002=Chess\r\nForum#003=Go\r\n"));
  EXPECT_NE(messages("3").find("go talk"), std::string::npos) << messages("3");
  EXPECT_EQ(RunCtl(server, {"post", "3", "go", "again"}).out, "posted as message 3\n");
}

TEST(HistoryTest, ADamagedFileIsMovedAsideAndTheServerServes) {
  ServerOptions options = HistoryOptions();
  // 3000 letters x are no SQLite database, so the server finds the file unusable when it starts.
  options.files = {{"history.db", std::string(3000, 'x')}};
  ServerProcess server(options);
  EXPECT_NE(server.Stderr().find("The history file history.db was damaged"), std::string::npos)
      << server.Stderr();
  std::string aside;
  for (const auto& entry : std::filesystem::directory_iterator(server.dir())) {
    const std::string name = entry.path().filename().string();
    // The pattern must cover the whole name: history.db, a dot, eight digits, a hyphen and six
    // digits. The new history.db and its side files therefore do not count.
    if (std::regex_match(name, std::regex(R"(history\.db\.\d{8}-\d{6})"))) aside = name;
  }
  ASSERT_NE(aside, "") << server.Stderr();
  std::ifstream in(server.dir() / aside, std::ios::binary);
  // The damaged file has to survive byte for byte under its new name.
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == std::string(3000, 'x'));
  EXPECT_TRUE(Exchange(server.port(), "GET /Gabbleton/ HTTP/1.0\r\n\r\n").starts_with("HTTP/1.0 200"));
  ASSERT_EQ(RunCtl(server, {"post", "0", "fresh"}).status, 0);
  EXPECT_EQ(Texts(History(server, "0")), (std::vector<std::string>{"Welcome !", "fresh"}));
}

TEST(HistoryTest, AReadOnlyFileRefusesPostsAndCountsTheFailures) {
  ServerOptions options = HistoryOptions();
  ServerProcess server(options);
  ASSERT_EQ(RunCtl(server, {"post", "1", "kept", "before"}).status, 0);
  server.Restart(options);  // the file is closed, its log folded in
  // The mode is changed after the restart above and takes effect at the next one: a process that
  // already has the file open for writing keeps that access.
  ASSERT_EQ(chmod((server.dir() / "history.db").c_str(), 0444), 0);
  // Root may write to a file whatever its mode bits say, so the server has to run as an ordinary
  // user for 0444 to matter.
  options.unprivileged = true;
  server.Restart(options);

  const std::string page = BodyOf(Post(server.port(), ChatBody("Ann", "0", "", "-1", "NEWUSER", "1")));
  EXPECT_NE(page.find("kept before"), std::string::npos) << page;
  const std::string userId = Hidden(page, "User_ID");
  const std::string next =
      BodyOf(Post(server.port(), ChatBody("Ann", "1", "unwritten", userId, NowTextAgo(0), "1")));
  // Not shown as stored: the page says it was not, in words.
  EXPECT_EQ(next.find("unwritten</TD>"), std::string::npos) << next;
  EXPECT_NE(next.find("Your message was not stored"), std::string::npos) << next;
  EXPECT_TRUE(server.WaitForStderr("could not be written to the history file history.db",
                                   milliseconds(3000)))
      << server.Stderr();
  const CtlRun status = RunCtl(server, {"status"});
  // Two writes failed: the message for Ann's entry and her line "unwritten".
  EXPECT_NE(status.out.find("history writes failed: 2\n"), std::string::npos) << status.out;
}

TEST(HistoryTest, BansAreKeptAtOnceAndOutliveACrash) {
  ServerOptions options = HistoryOptions();
  // The forums text goes into the settings, so a further section can follow it. This gives the
  // server a ban that comes from the settings and not from ctl.
  options.forums += "[Banned]\r\nAddress=127.0.0.7\r\n";
  ServerProcess server(options);
  EXPECT_EQ(RunCtl(server, {"ban", "127.0.0.9"}).out,
            "127.0.0.9 banned; kept in the history file\n");
  EXPECT_EQ(RunCtl(server, {"unban", "127.0.0.7"}).status, 0);
  // A kill leaves no orderly shutdown in which the bans could still be written, so they must have
  // been stored when the commands were answered.
  server.Kill();
  server.Restart(options);
  EXPECT_EQ(RunCtl(server, {"bans"}).out, "127.0.0.9\n");
}

TEST(HistoryTest, ADeletedMessageLeavesTheFileAndKeepsItsNumber) {
  ServerOptions options = HistoryOptions();
  ServerProcess server(options);
  ASSERT_EQ(RunCtl(server, {"post", "1", "buy", "cheap", "spam"}).out, "posted as message 2\n");
  ASSERT_EQ(RunCtl(server, {"delete-message", "1", "2"}).status, 0);
  EXPECT_EQ(Texts(History(server, "1")), (std::vector<std::string>{"Welcome !"}));
  server.Restart(options);
  // After the deletion the highest stored number is 1, yet the next post gets 3: the number 2
  // stays used, even across a restart.
  EXPECT_EQ(RunCtl(server, {"post", "1", "next"}).out, "posted as message 3\n");
  server.Restart(options);
  std::string files;
  // Reads the raw bytes of the files in the directory, not just query results, because SQLite can
  // leave a deleted row's text behind in its pages.
  for (const auto& entry : std::filesystem::directory_iterator(server.dir())) {
    std::ifstream in(entry.path(), std::ios::binary);
    files.append(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(files.find("cheap spam"), std::string::npos);
}

TEST(HistoryTest, HistoryAsJsonSinceANumberAndABackup) {
  ServerProcess server(HistoryOptions());
  ASSERT_EQ(RunCtl(server, {"post", "1", "one"}).status, 0);
  ASSERT_EQ(RunCtl(server, {"post", "1", "two"}).status, 0);
  // The number given to --since is itself left out: "one" is message 2, so only message 3, "two",
  // is expected.
  const CtlRun json = RunCtl(server, {"--json", "history", "Chess", "--since", "2"});
  EXPECT_TRUE(std::regex_match(
      json.out, std::regex(R"(\{"forum":"Chess","messages":\[\{"number":3,"posted":"[-0-9T:+]{25}",)"
                           R"("author":"Administrator","kind":"said","text":"two"\}\]\}\n)")))
      << json.out;
  // --since without its number is written wrong: a usage error.
  EXPECT_EQ(RunCtl(server, {"history", "Chess", "--since"}).status, 2);

  const CtlRun backup = RunCtl(server, {"backup", "copy.db"});
  EXPECT_EQ(backup.out, "history copied to " + (server.dir() / "copy.db").string() + "\n");
  std::ifstream copy(server.dir() / "copy.db", std::ios::binary);
  std::string header(16, '\0');
  copy.read(header.data(), 16);
  // The header is 15 characters and a closing zero byte. The explicit length keeps that zero in
  // the comparison.
  EXPECT_EQ(header, std::string("SQLite format 3\0", 16));
  // The name is taken now, so a second backup to it fails with status 1.
  EXPECT_EQ(RunCtl(server, {"backup", "copy.db"}).status, 1);
}

TEST(HistoryTest, WithoutHistoryFileCtlSaysSoAndNoFileAppears) {
  ServerOptions options;
  ServerProcess server(options);
  const CtlRun run = RunCtl(server, {"history", "0"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("set HistoryFile in Gabbleton.INI"), std::string::npos) << run.out;
  // A message is posted before the directory is searched, so a file created only at the first
  // write would be noticed as well.
  ASSERT_EQ(RunCtl(server, {"post", "0", "hello"}).status, 0);
  for (const auto& entry : std::filesystem::directory_iterator(server.dir())) {
    const std::string name = entry.path().filename().string();
    // The last two endings are those of SQLite's write-ahead log and its shared-memory file.
    EXPECT_FALSE(name.ends_with(".db") || name.ends_with("-wal") || name.ends_with("-shm")) << name;
  }
}

}  // namespace
}  // namespace gabbleton::e2e
