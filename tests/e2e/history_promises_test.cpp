// What the history file promises, from outside: a post it does not take is
// refused in words and reaches no one; a file removed under the running
// server comes back with every post shown as stored; a second server on the
// same file stops at start; an erased message leaves no byte behind; the
// limit holds under a flood; and a conversation page leads back through the
// older messages, fifty at a time.
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/raw_clients.h"

namespace gabbleton::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const std::string Refusal =
    "<p class=\"gb-notice\" role=\"status\">Your message was not stored: the history file cannot "
    "be written just now. Please send it again in a moment.</p>";

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// --- A conversation participant as its browser is: its latest page, its
// forms posted as they are.

bool HasKey(const std::string& page) {
  return std::regex_match(FieldOf(page, "Key"), std::regex("[0-9a-f]{32}"));
}

struct Chatter {
  int port = 0;
  std::string name;
  std::string page;
};

// Logs in and enters forum 1 from the selection page's form.
Chatter Enter(int port, const std::string& name) {
  const std::string selection = BodyOf(
      Ask(port, PostRequest("/UserLogin.X", "UserName=" + UrlEncode(name) + "&Sex=F&Age=30")));
  const auto field = selection.find("name=\"Forum_ID\" value=\"1\"");
  Chatter chatter{port, name, ""};
  if (field == std::string::npos) {
    ADD_FAILURE() << "no form for forum 1: " << selection;
    return chatter;
  }
  const auto start = selection.rfind("<form", field);
  const std::string form = selection.substr(start, selection.find("</form>", field) - start);
  chatter.page = BodyOf(Ask(port, PostRequest("/Forum.X", FormBody(HiddenFields(form)))));
  EXPECT_TRUE(HasKey(chatter.page)) << chatter.page;
  return chatter;
}

// Sends the page's form with a typed message; the page that came back.
std::string Send(Chatter& chatter, const std::string& message) {
  const std::string body = FormBody(HiddenFields(chatter.page)) + "&Message=" + UrlEncode(message);
  const std::string page = BodyOf(Ask(chatter.port, PostRequest("/Forum.X", body)));
  if (HasKey(page)) chatter.page = page;
  return page;
}

std::string SaidRow(const std::string& name, const std::string& text) {
  return "<b class=\"gb-name\">" + name + "</b>: <span class=\"gb-text\">" + text + "</span></li>\n";
}

// The typed text the message box gives back; nullopt when it is empty.
std::optional<std::string> BoxValue(const std::string& page) {
  static const std::regex input("<input id=\"gb-message\" name=\"Message\"[^>]*? value=\"([^\"]*)\"");
  std::smatch match;
  if (std::regex_search(page, match, input)) return HtmlUnescape(match[1].str());
  return std::nullopt;
}

std::vector<int> RowNumbers(const std::string& text) {
  static const std::regex row("<li id=\"m(\\d+)\"");
  std::vector<int> numbers;
  for (std::sregex_iterator it(text.begin(), text.end(), row), end; it != end; ++it) {
    numbers.push_back(std::stoi((*it)[1].str()));
  }
  return numbers;
}

std::string ListenRequest(const Chatter& chatter) {
  static const std::regex stream("data-stream=\"(Listen\\.X\\?[^\"]*)\"");
  std::smatch match;
  if (!std::regex_search(chatter.page, match, stream)) return "GET /missing HTTP/1.0\r\n\r\n";
  return "GET /" + HtmlUnescape(match[1].str()) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
}

// --- The history as `gabbleton ctl history` lists it.

struct Kept {
  int number;
  std::string text;
};

std::vector<Kept> History(const ServerProcess& server, const std::string& forum) {
  const CtlRun run = RunCtl(server, {"history", forum});
  EXPECT_EQ(run.status, 0) << run.out;
  static const std::regex line(R"(\[(\d+)\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} [^:]*: (.*))");
  std::vector<Kept> kept;
  std::istringstream lines(run.out);
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (std::regex_match(text, match, line)) {
      kept.push_back({std::stoi(match[1].str()), match[2].str()});
    } else {
      ADD_FAILURE() << "not a history line: " << text;
    }
  }
  return kept;
}

// Every confirmed text is kept exactly once, and none of the refused ones.
void ExpectKeptAsShown(const std::vector<Kept>& kept, const std::vector<std::string>& confirmed,
                       const std::vector<std::string>& refused) {
  std::map<std::string, int> times;
  for (const Kept& k : kept) ++times[k.text];
  for (const std::string& text : confirmed) EXPECT_EQ(times[text], 1) << text;
  for (const std::string& text : refused) EXPECT_EQ(times[text], 0) << text;
}

ServerOptions ConversationHistory(const std::string& historyFile, const std::string& more = "") {
  ServerOptions options;
  options.forums = "Forum#001=Chess\r\n";
  // These tests post faster than people do; flood control has tests of its own.
  const std::string flood = more.find("FloodLimit=") == std::string::npos ? "FloodLimit=0\r\n" : "";
  options.settings = "Conversation=1\r\nHistoryFile=" + historyFile + "\r\n" + flood + more;
  return options;
}

// A tmpfs of 2 MB of its own, filled on demand: a disk that runs full.
class SmallDisk {
 public:
  SmallDisk() {
    char pattern[] = "/tmp/gabbleton-e2e-disk-XXXXXX";
    dir_ = mkdtemp(pattern);
    if (geteuid() != 0) {
      why_ = "mounting a small disk needs root";
    } else if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=2m") != 0) {
      why_ = std::string("mount of a tmpfs not permitted: ") + std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~SmallDisk() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Writes a filler file until not one more byte fits; its size.
  std::size_t Fill() {
    const int fd = open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return 0;
    const std::string block(65536, 'f');
    std::size_t written = 0;
    for (const std::size_t size : {std::size_t{65536}, std::size_t{4096}, std::size_t{1}}) {
      for (int i = 0; i < 2048; ++i) {
        const ssize_t n = write(fd, block.data(), size);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
      }
    }
    close(fd);
    return written;
  }
  void Free() { std::filesystem::remove(dir_ / "filler"); }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string why_;
};

TEST(HistoryFailsClosed, ADiskFullRefusesThePostInWordsAndEveryPostShownAsStoredOutlivesACrash) {
  SmallDisk disk;  // declared first: unmounted after the server has gone
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const std::string historyFile = (disk.dir() / "history.db").string();
  const ServerOptions options = ConversationHistory(historyFile);
  ServerProcess server(options);
  const int port = server.port();
  Chatter alice = Enter(port, "Alice");
  Chatter bob = Enter(port, "Bob");
  Client bobsStream(port);
  bobsStream.Send(ListenRequest(bob));
  std::string heard = bobsStream.ReadFor(milliseconds(300));

  std::vector<std::string> confirmed;
  const auto textOf = [](int k) {
    const std::string start = "stored-" + std::to_string(k) + "-";
    return start + std::string(900 - start.size(), 'x');
  };
  for (int k = 0; k < 5; ++k) {
    const std::string page = Send(alice, textOf(k));
    ASSERT_TRUE(Contains(page, SaidRow("Alice", textOf(k)))) << page;
    confirmed.push_back(textOf(k));
  }
  ASSERT_GT(disk.Fill(), 0u);

  // Posts go on until the file cannot grow; each page says which it was.
  std::string refused;
  std::string refusedPage;
  for (int k = 5; k < 2000 && refused.empty(); ++k) {
    const std::string page = Send(alice, textOf(k));
    if (Contains(page, SaidRow("Alice", textOf(k)))) {
      confirmed.push_back(textOf(k));
    } else {
      ASSERT_TRUE(Contains(page, Refusal)) << "post " << k << " neither stored nor refused:\n" << page;
      refused = textOf(k);
      refusedPage = page;
    }
  }
  ASSERT_FALSE(refused.empty()) << "no post refused on a full disk after " << confirmed.size();
  std::printf("[ figures  ] refused after %zu posts shown as stored\n", confirmed.size());

  // The refusal: in words, the typed text back in the box, the row nowhere.
  EXPECT_TRUE(HasKey(refusedPage)) << refusedPage;
  EXPECT_EQ(BoxValue(refusedPage), refused) << refusedPage;
  EXPECT_FALSE(Contains(refusedPage, refused + "</span>")) << refusedPage;
  const std::string again = Send(alice, "");  // the page asked for again
  EXPECT_FALSE(Contains(again, refused)) << again;
  const std::string bobsPage = Send(bob, "");
  EXPECT_FALSE(Contains(bobsPage, refused)) << bobsPage;
  heard += bobsStream.ReadFor(milliseconds(1500));
  EXPECT_TRUE(Contains(heard, SaidRow("Alice", confirmed.back()))) << heard.size() << " bytes heard";
  EXPECT_FALSE(Contains(heard, refused)) << "the refused post reached Bob's stream";
  const CtlRun post = RunCtl(server, {"post", "1", "operator", "refused", "too"});
  EXPECT_EQ(post.status, 1) << post.out;
  EXPECT_TRUE(Contains(post.out, "not posted")) << post.out;
  const CtlRun messages = RunCtl(server, {"messages", "1"});
  EXPECT_FALSE(Contains(messages.out, "operator refused too")) << messages.out;
  EXPECT_FALSE(Contains(messages.out, refused)) << messages.out;

  server.Kill();
  bobsStream.Close();
  disk.Free();
  server.Restart(options);
  ExpectKeptAsShown(History(server, "Chess"), confirmed, {refused, "operator refused too"});
  EXPECT_EQ(RunCtl(server, {"post", "1", "room", "again"}).status, 0);

  // Full again while it runs, then freed: posts are taken again without a
  // restart, within a tick or two.
  alice.port = server.port();
  ASSERT_GT(disk.Fill(), 0u);
  bool full = false;
  for (int k = 0; k < 2000 && !full; ++k) {
    const std::string text = "full again " + std::to_string(k) + std::string(900, 'y');
    const std::string page = Send(alice, text);
    full = Contains(page, Refusal);
    ASSERT_TRUE(full || Contains(page, SaidRow("Alice", text))) << page;
  }
  ASSERT_TRUE(full);
  disk.Free();
  bool taken = false;
  for (int attempt = 0; attempt < 20 && !taken; ++attempt) {
    const std::string text = "room again " + std::to_string(attempt);
    const std::string page = Send(alice, text);
    taken = Contains(page, SaidRow("Alice", text));
    if (!taken) {
      ASSERT_TRUE(Contains(page, Refusal)) << page;
      std::this_thread::sleep_for(milliseconds(250));
    }
  }
  EXPECT_TRUE(taken) << "posts still refused 5 s after the disk had room again";
}

struct RemovedCase {
  const char* what;
  std::string settings;
  int posts;  // between the removal and the next tick
};

TEST(HistoryRemoved, AFileRemovedWhileTheServerRunsComesBackWithEveryPostShownAsStored) {
  const std::vector<RemovedCase> cases = {
      {"a few posts", "", 5},
      // More posts in the moment before the tick than the forum's store holds.
      {"more than the store holds", "Scrollback=5\r\n", 20},
  };
  for (const RemovedCase& c : cases) {
    SCOPED_TRACE(c.what);
    ServerOptions options = ConversationHistory("history.db", c.settings);
    options.maxMessages = "5";
    ServerProcess server(options);
    Chatter alice = Enter(server.port(), "Alice");
    std::vector<std::string> confirmed;
    const auto post = [&](const std::string& text) {
      const std::string page = Send(alice, text);
      EXPECT_TRUE(Contains(page, SaidRow("Alice", text))) << page;
      if (Contains(page, SaidRow("Alice", text))) confirmed.push_back(text);
    };
    post("before the removal");
    const std::size_t told = server.Stderr().size();
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(server.dir() / (std::string("history.db") + suffix));
    }
    for (int k = 0; k < c.posts; ++k) post("meanwhile " + std::to_string(k));

    const auto end = Clock::now() + seconds(6);
    bool noticed = false;
    while (!noticed && Clock::now() < end) {
      noticed = Contains(server.Stderr().substr(told), "was removed or replaced while the server ran");
      if (!noticed) std::this_thread::sleep_for(milliseconds(50));
    }
    ASSERT_TRUE(noticed) << server.Stderr();
    EXPECT_TRUE(std::filesystem::exists(server.dir() / "history.db"));
    post("after it came back");
    // Told once, not at every tick that follows.
    std::this_thread::sleep_for(milliseconds(1500));
    const std::string later = server.Stderr().substr(told);
    const std::string phrase = "was removed or replaced while the server ran";
    EXPECT_EQ(later.find(phrase), later.rfind(phrase)) << later;

    server.Kill();
    server.Restart(options);
    const std::vector<Kept> kept = History(server, "Chess");
    ExpectKeptAsShown(kept, confirmed, {});
  }
}

TEST(HistoryShared, ASecondServerOnTheSameFileStopsAtStart) {
  ServerOptions options;
  options.forums = "Forum#001=Chess\r\n";
  options.settings = "HistoryFile=history.db\r\n";
  ServerProcess first(options);
  ASSERT_EQ(RunCtl(first, {"post", "1", "first", "server"}).status, 0);

  char pattern[] = "/tmp/gabbleton-e2e-second-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);
  std::string ini = ReadBytes(first.dir() / "Gabbleton.INI");
  ini = std::regex_replace(ini, std::regex("PortNumber=\\d+"), "PortNumber=" + std::to_string(FreePort()));
  ini = std::regex_replace(ini, std::regex("HistoryFile=history\\.db"),
                           "HistoryFile=" + (first.dir() / "history.db").string());
  ASSERT_TRUE(Contains(ini, first.dir().string())) << ini;
  std::ofstream(dir / "Gabbleton.INI", std::ios::binary) << ini;
  const pid_t second = StartProgram(GABBLETON_BINARY, dir, geteuid(), {"--headless"}, dir / "out.txt",
                                    dir / "err.txt");
  const int status = WaitForProgram(second, seconds(10));
  const std::string err = ReadBytes(dir / "err.txt");
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  EXPECT_GT(status, 0) << "-1: it did not stop by itself\n" << err;
  EXPECT_TRUE(Contains(err, "is in use by another server")) << err;
  EXPECT_TRUE(Contains(err, (first.dir() / "history.db").string())) << err;

  // The first serves on, its file whole.
  ASSERT_EQ(RunCtl(first, {"post", "1", "still", "first"}).status, 0);
  const std::vector<Kept> kept = History(first, "Chess");
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[1].text, "first server");
  EXPECT_EQ(kept[2].text, "still first");
}

struct EraseCase {
  const char* what;
  bool byOperator;     // `ctl post`, else a participant's page
  bool afterCheckpoint;  // a tick has moved it from the log into the file
};

TEST(HistoryErasing, AnErasedMessageIsInNoFileOfTheHistory) {
  const std::vector<EraseCase> cases = {
      {"a participant's post, at once", false, false},
      {"a participant's post, after a tick", false, true},
      {"the operator's post, at once", true, false},
      {"the operator's post, after a tick", true, true},
  };
  std::mt19937_64 random(std::random_device{}());
  for (const EraseCase& c : cases) {
    SCOPED_TRACE(c.what);
    ServerProcess server(ConversationHistory("history.db"));
    Chatter alice = Enter(server.port(), "Alice");
    Send(alice, "a line before");
    char marker[40];
    std::snprintf(marker, sizeof(marker), "marker%016llx", static_cast<unsigned long long>(random()));
    std::string number;
    if (c.byOperator) {
      const CtlRun run = RunCtl(server, {"post", "1", marker});
      std::smatch match;
      ASSERT_TRUE(std::regex_match(run.out, match, std::regex("posted as message (\\d+)\n"))) << run.out;
      number = match[1].str();
    } else {
      const std::string page = Send(alice, marker);
      const auto at = page.find(SaidRow("Alice", marker));
      ASSERT_NE(at, std::string::npos) << page;
      const auto row = page.rfind("<li id=\"m", at);
      number = std::to_string(RowNumbers(page.substr(row))[0]);
    }
    Send(alice, "a line after");
    if (c.afterCheckpoint) std::this_thread::sleep_for(milliseconds(2500));

    const auto historyBytes = [&] {
      std::string bytes;
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const auto path = server.dir() / (std::string("history.db") + suffix);
        if (std::filesystem::exists(path)) {
          bytes += ReadBytes(path);
        }
      }
      return bytes;
    };
    // The check sees the files: the marker is there before the erasing.
    ASSERT_TRUE(Contains(historyBytes(), marker));
    const CtlRun erased = RunCtl(server, {"delete-message", "1", number});
    ASSERT_EQ(erased.status, 0) << erased.out;
    EXPECT_FALSE(Contains(historyBytes(), marker)) << "message " << number << " left bytes behind";
    // Nor does it come back with the next tick's checkpoint.
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_FALSE(Contains(historyBytes(), marker));
    const std::string page = Send(alice, "");
    EXPECT_FALSE(Contains(page, marker)) << page;
  }
}

// The size of a file, 0 when it is not there.
std::uintmax_t SizeOf(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

int KeptCount(const ServerProcess& server) {
  const CtlRun run = RunCtl(server, {"history", "Chess"});
  if (run.status != 0) return -1;
  return static_cast<int>(std::count(run.out.begin(), run.out.end(), '\n'));
}

TEST(HistoryLimit, TheLimitHoldsWhileAFloodOfPostsComes) {
  constexpr int Limit = 1000;
  constexpr int Most = Limit + Limit / 100;  // one percent above
  constexpr int Clients = 6;
  constexpr std::size_t TextSize = 300;
  ServerOptions options;
  options.forums = "Forum#001=Chess\r\n";
  options.maxMessages = "5";
  options.settings = "HistoryFile=history.db\r\nHistoryLimit=" + std::to_string(Limit) + "\r\n";
  ServerProcess server(options);
  const int port = server.port();
  const auto db = server.dir() / "history.db";
  const auto wal = server.dir() / "history.db-wal";

  std::atomic<bool> stop = false;
  std::atomic<long> stored = 0;
  std::atomic<long> failed = 0;
  const auto poster = [&](int c) {
    const std::string name = "p" + std::to_string(c);
    const std::string entered = BodyOf(Ask(port, PostRequest("/Forum.X", ChatBody(name, "0", "", "-1", "NEWUSER", "1"))));
    const std::string userId = Hidden(entered, "User_ID");
    if (userId == "<missing>") {
      ++failed;
      return;
    }
    for (long k = 0; k < 10'000'000 && !stop; ++k) {
      std::string text = name + "n" + std::to_string(k) + "n";
      text.append(TextSize - text.size(), 'z');
      const std::string answer =
          Ask(port, PostRequest("/Forum.X", ChatBody(name, "1", text, userId, NowTextAgo(0), "1")));
      if (Contains(answer, text + "</TD>")) {
        ++stored;
      } else {
        ++failed;
      }
    }
  };

  struct Sample {
    int rows;
    std::uintmax_t db, wal;
  };
  std::vector<Sample> samples;
  const auto start = Clock::now();
  std::vector<std::thread> posters;
  for (int c = 0; c < Clients; ++c) posters.emplace_back(poster, c);
  for (int i = 0; i < 100 && Clock::now() - start < seconds(30); ++i) {
    std::this_thread::sleep_for(milliseconds(400));
    samples.push_back({KeptCount(server), SizeOf(db), SizeOf(wal)});
  }
  stop = true;
  for (std::thread& t : posters) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(milliseconds(2500));  // a tick or two: trimmed and checkpointed
  samples.push_back({KeptCount(server), SizeOf(db), SizeOf(wal)});

  const double rate = static_cast<double>(stored) / took;
  std::printf("[ figures  ] %ld posts stored in %.1f s (%.0f posts/s), %ld not stored, %d clients\n",
              stored.load(), took, rate, failed.load(), Clients);
  int most = 0;
  std::uintmax_t biggestDb = 0;
  std::uintmax_t biggestWal = 0;
  for (const Sample& s : samples) {
    std::printf("[ figures  ] rows %d, history.db %ju bytes, -wal %ju bytes\n", s.rows, s.db, s.wal);
    most = std::max(most, s.rows);
    biggestDb = std::max(biggestDb, s.db);
    biggestWal = std::max(biggestWal, s.wal);
  }
  if (rate < 1000) std::printf("[ figures  ] below 1,000 posts/s on this machine\n");
  EXPECT_EQ(failed, 0);
  // Unless far more was posted than the limit keeps, the bounds show nothing.
  ASSERT_GT(stored, 5 * Limit) << "too few posts to show anything";
  for (const Sample& s : samples) {
    EXPECT_GE(s.rows, 0) << "ctl history failed";
    EXPECT_LE(s.rows, Most);
  }
  EXPECT_GE(samples.back().rows, Limit);
  // The file holds about the limit's rows, not what was posted: a generous
  // 1 KB a row and 256 KB besides, against stored × 300 bytes of text alone.
  const std::uintmax_t bound = static_cast<std::uintmax_t>(Most) * 1024 + 256 * 1024;
  EXPECT_LT(bound, static_cast<std::uintmax_t>(stored) * TextSize);
  EXPECT_LE(samples.back().db, bound);
  EXPECT_LE(biggestWal, 17u * 1024 * 1024);
  std::printf("[ figures  ] most rows %d (limit %d), largest history.db %ju, largest -wal %ju\n", most,
              Limit, biggestDb, biggestWal);

  // What is kept is the newest, without a gap.
  const std::vector<Kept> kept = History(server, "Chess");
  ASSERT_FALSE(kept.empty());
  for (std::size_t i = 1; i < kept.size(); ++i) {
    ASSERT_EQ(kept[i].number, kept[i - 1].number + 1) << "at " << i;
  }
  const CtlRun newest = RunCtl(server, {"post", "1", "the", "newest"});
  EXPECT_EQ(newest.out, "posted as message " + std::to_string(kept.back().number + 1) + "\n");
}

// The Older messages link of a page: its address (unescaped) and Before.
struct OlderLink {
  std::string address;
  int before = 0;
};

std::optional<OlderLink> OlderLinkOf(const std::string& page) {
  static const std::regex link(
      "<a href=\"(Older\\.X\\?[^\"]*&amp;Before=(\\d+))\" target=\"_blank\">Older messages</a>");
  std::smatch match;
  if (!std::regex_search(page, match, link)) return std::nullopt;
  return OlderLink{HtmlUnescape(match[1].str()), std::stoi(match[2].str())};
}

std::string Get(int port, const std::string& address) {
  return Ask(port, "GET /" + address + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST(HistoryOlder, APageLeadsBackThroughEveryKeptMessageFiftyAtATime) {
  ServerOptions options = ConversationHistory("history.db", "Scrollback=50\r\n");
  options.maxMessages = "25";
  ServerProcess server(options);
  const int port = server.port();
  Chatter alice = Enter(port, "Alice");
  constexpr int Posts = 180;
  for (int k = 0; k < Posts; ++k) {
    const std::string text = "older " + std::to_string(k);
    ASSERT_TRUE(Contains(Send(alice, text), SaidRow("Alice", text))) << k;
  }
  // The welcome, Alice's entering and her posts.
  constexpr int Newest = Posts + 2;

  // The page shows Scrollback rows, whatever MaxMessages says, newest first.
  const std::vector<int> shown = RowNumbers(alice.page);
  ASSERT_EQ(shown.size(), 50u) << alice.page;
  for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], Newest - static_cast<int>(i));
  std::optional<OlderLink> link = OlderLinkOf(alice.page);
  ASSERT_TRUE(link) << alice.page;
  EXPECT_EQ(link->before, shown.back());

  std::map<int, int> times;
  for (const int n : shown) ++times[n];
  int pages = 0;
  int oldest = shown.back();
  for (; link && pages < 10; ++pages) {
    const std::string answer = Get(port, link->address);
    ASSERT_TRUE(answer.starts_with("HTTP/1.0 200 OK\r\n")) << answer;
    ASSERT_TRUE(IsWholeAnswer(answer)) << answer;
    const std::string page = BodyOf(answer);
    // The posting key stays on the conversation page.
    EXPECT_FALSE(Contains(page, FieldOf(alice.page, "Key"))) << page;
    const std::vector<int> rows = RowNumbers(page);
    link = OlderLinkOf(page);
    ASSERT_FALSE(rows.empty()) << page;
    EXPECT_EQ(rows.size(), link ? 50u : rows.size()) << page;
    EXPECT_LE(rows.size(), 50u);
    EXPECT_EQ(rows.front(), oldest - 1) << "the page starts just before the last one's oldest";
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i], rows[i - 1] - 1) << page;
    for (const int n : rows) ++times[n];
    oldest = rows.back();
    if (link) {
      EXPECT_EQ(link->before, oldest);
    }
  }
  EXPECT_FALSE(link) << "still a link after " << pages << " pages";
  EXPECT_EQ(pages, 3);  // 50, 50 and the last 32
  ASSERT_EQ(times.size(), static_cast<std::size_t>(Newest));
  for (int n = 1; n <= Newest; ++n) EXPECT_EQ(times[n], 1) << "message " << n;

  // A link with a key that is not the page's own is an ended session.
  const std::string address = OlderLinkOf(alice.page)->address;
  const std::regex keyField("Key=[^&]*");
  for (const std::string& wrong :
       {std::string("Key=") + std::string(32, '0'), "Key=" + FieldOf(alice.page, "Key"), std::string("Key=")}) {
    SCOPED_TRACE(wrong);
    const std::string answer = Get(port, std::regex_replace(address, keyField, wrong));
    EXPECT_TRUE(Contains(answer, "<title>Session ended</title>")) << answer;
    EXPECT_TRUE(RowNumbers(BodyOf(answer)).empty()) << answer;
  }
}

}  // namespace
}  // namespace gabbleton::e2e
