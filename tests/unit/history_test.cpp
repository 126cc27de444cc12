// The history database (SQLite in a directory of the test's own) and the
// core's use of it: loading, numbering, erasing, trimming, bans, failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include "app/startup.h"
#include "conversation/session_keys.h"
#include "fakes.h"
#include "forum/message_store.h"
#include "forum/moderation.h"
#include "history/history.h"
#include "history/sqlite_history.h"
#include "scoped_directory.h"

namespace gabbleton::testing {
namespace {

// A message with recognisable values in its fields. Posted moves with the number, so message 7 is
// posted at 1725354314 and a mix-up between two messages' times shows.
StoredMessage Message(std::int32_t number, std::string text) {
  StoredMessage message;
  message.Number = number;
  message.Display = "<STRONG>Ann (F/30)</STRONG>";
  message.Text = std::move(text);
  message.AuthorHtml = "Ann &amp; Co";
  message.Posted = 1725354307 + number;
  return message;
}

std::vector<std::int32_t> Numbers(const std::vector<StoredMessage>& messages) {
  std::vector<std::int32_t> numbers;
  for (const StoredMessage& message : messages) numbers.push_back(message.Number);
  return numbers;
}

std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The moment is fixed, so the suffix given to a file that is moved aside can be written out in a
// test.
std::unique_ptr<HistoryStore> Open(const std::string& path, std::string& report) {
  return OpenSqliteHistory(path, 1725354307, report);
}

// Opens a file that is expected to be sound: a store must come back and the report must stay
// empty. The checks are EXPECT because gtest's ASSERT cannot be used in a function that returns a
// value.
std::unique_ptr<HistoryStore> Open(const std::string& path = "history.db") {
  std::string report;
  auto store = Open(path, report);
  EXPECT_TRUE(store) << report;
  EXPECT_EQ(report, "");
  return store;
}

// The first store is closed at the end of the inner block, so all that is compared afterwards has
// been read from the file by a second store.
TEST(SqliteHistoryTest, KeepsEveryFieldAndReadsItBackByForumName) {
  ScopedWorkingDirectory dir;
  StoredMessage said = Message(7, "hello <there>");
  said.XPrivate = "x";
  said.URL = "http://icon.example/a.gif";
  StoredMessage action = Message(8, "waves");
  action.Kind = MessageKind::Action;
  action.FromOperator = true;
  // A private message names its author and recipient by the digests of
  // their session keys.
  const std::string authorKey = NewSessionKey();
  const std::string recipientKey = NewSessionKey();
  StoredMessage secret = Message(9, "psst");
  secret.Kind = MessageKind::Private;
  secret.AuthorId = KeyDigest(authorKey);
  secret.PrivateTo = KeyDigest(recipientKey);
  secret.RecipientHtml = "Bob";
  {
    auto store = Open();
    for (const StoredMessage& m : {said, action, secret}) ASSERT_TRUE(store->Keep("Chess", m));
    ASSERT_TRUE(store->Keep("Go", Message(1, "other forum")));
  }
  auto store = Open();
  const std::vector<StoredMessage> kept = store->Newest("Chess", 10);
  ASSERT_EQ(Numbers(kept), (std::vector<std::int32_t>{7, 8, 9}));
  EXPECT_EQ(kept[0].Display, said.Display);
  EXPECT_EQ(kept[0].Text, "hello <there>");
  EXPECT_EQ(kept[0].XPrivate, "x");
  EXPECT_EQ(kept[0].URL, said.URL);
  EXPECT_EQ(kept[0].Posted, said.Posted);
  EXPECT_EQ(kept[0].AuthorHtml, "Ann &amp; Co");
  EXPECT_EQ(kept[0].Kind, MessageKind::Said);
  EXPECT_FALSE(kept[0].FromOperator);
  EXPECT_EQ(kept[1].Kind, MessageKind::Action);
  EXPECT_TRUE(kept[1].FromOperator);
  // Its author and recipient still read it after a restart; the file holds
  // their keys' digests, never the keys.
  EXPECT_EQ(kept[0].AuthorId, "");
  EXPECT_EQ(kept[0].PrivateTo, "");
  EXPECT_EQ(kept[2].Kind, MessageKind::Private);
  EXPECT_EQ(kept[2].RecipientHtml, "Bob");
  EXPECT_EQ(kept[2].AuthorId, secret.AuthorId);
  EXPECT_EQ(kept[2].PrivateTo, secret.PrivateTo);
  // Only the main file is read here, not a log beside it. The digest is found because closing the
  // first store folded its log into history.db; that find also shows that the two searches for the
  // keys look at real content.
  const std::string file = FileText("history.db");
  EXPECT_NE(file.find(secret.PrivateTo), std::string::npos);
  EXPECT_EQ(file.find(authorKey), std::string::npos);
  EXPECT_EQ(file.find(recipientKey), std::string::npos);

  // Newest picks from the end but returns the messages in ascending order: of 7, 8 and 9 a limit
  // of 2 gives 8, 9. After leaves out the number it is given, so After 7 gives the same two.
  EXPECT_EQ(Numbers(store->Newest("Chess", 2)), (std::vector<std::int32_t>{8, 9}));
  EXPECT_EQ(Numbers(store->After("Chess", 7)), (std::vector<std::int32_t>{8, 9}));
  EXPECT_EQ(Numbers(store->Newest("Go", 10)), (std::vector<std::int32_t>{1}));
  EXPECT_TRUE(store->Newest("Tennis", 10).empty());
  EXPECT_EQ(store->Problem(), "");
}

TEST(SqliteHistoryTest, ErasingLeavesTheNumberAndNoTraceOfTheText) {
  ScopedWorkingDirectory dir;
  {
    auto store = Open();
    ASSERT_TRUE(store->Keep("Chess", Message(1, "first")));
    StoredMessage spam = Message(2, "buy cheap spam now");
    // Made private so that the row also carries two digests, which must vanish from the file along
    // with the text.
    spam.Kind = MessageKind::Private;
    spam.AuthorId = KeyDigest("spammer");
    spam.PrivateTo = KeyDigest("victim");
    ASSERT_TRUE(store->Keep("Chess", spam));
    ASSERT_TRUE(store->Keep("Chess", Message(3, "third")));
    ASSERT_TRUE(store->Erase("Chess", 2));
    // The two readers treat an erased message differently: After passes over it, while Newest
    // returns its number as an empty place marked Removed, so a reloaded forum keeps its numbering
    // without a gap.
    EXPECT_EQ(Numbers(store->After("Chess", 0)), (std::vector<std::int32_t>{1, 3}));
    const std::vector<StoredMessage> places = store->Newest("Chess", 10);
    ASSERT_EQ(Numbers(places), (std::vector<std::int32_t>{1, 2, 3}));
    EXPECT_TRUE(places[1].Removed);
    EXPECT_EQ(places[1].Text, "");
    EXPECT_EQ(places[1].Display, "");
    EXPECT_EQ(places[1].AuthorId, "");
  }
  // Closed: the log is folded into the file, and nothing of the text is left.
  std::string all;
  // Every file left in the directory is searched, so a log or a copy still holding the erased text
  // would be caught too.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    all += FileText(entry.path());
  }
  EXPECT_EQ(all.find("buy cheap spam"), std::string::npos);
  EXPECT_EQ(all.find(KeyDigest("spammer")), std::string::npos);
  EXPECT_EQ(all.find(KeyDigest("victim")), std::string::npos);
  // Guards the searches above: had nothing been read, they would pass without proving anything.
  EXPECT_NE(all.find("third"), std::string::npos);
}

TEST(SqliteHistoryTest, TrimKeepsTheNewestAndTakesABoundedNumberAtOnce) {
  ScopedWorkingDirectory dir;
  auto store = Open();
  for (int n = 1; n <= 30; ++n) ASSERT_TRUE(store->Keep("Chess", Message(n, "m")));
  for (int n = 1; n <= 5; ++n) ASSERT_TRUE(store->Keep("Go", Message(n, "m")));
  // The arguments are the number to keep and the most to remove in one call. Of 30 messages 20 are
  // surplus, so calls limited to 7 remove 7, 7, 6 and then 0.
  EXPECT_EQ(store->Trim("Chess", 10, 7), 7);
  // The oldest go first: with 1 to 7 removed, 8 is the first left.
  EXPECT_EQ(store->Newest("Chess", 100).front().Number, 8);
  EXPECT_EQ(store->Trim("Chess", 10, 7), 7);
  EXPECT_EQ(store->Trim("Chess", 10, 7), 6);
  EXPECT_EQ(store->Trim("Chess", 10, 7), 0);
  std::vector<std::int32_t> newest;
  for (int n = 21; n <= 30; ++n) newest.push_back(n);
  EXPECT_EQ(Numbers(store->Newest("Chess", 100)), newest);
  // Five messages are fewer than the ten to keep, and trimming Chess has not touched them, as the
  // size below shows.
  EXPECT_EQ(store->Trim("Go", 10, 7), 0);
  EXPECT_EQ(store->Newest("Go", 100).size(), 5u);
}

// The posts of one turn share a commit: any other write commits the group
// before it runs, and a group whose write fails is lost whole, never in part.
TEST(SqliteHistoryTest, AGroupIsCommittedWholeOrLostWhole) {
  ScopedWorkingDirectory dir;
  {
    auto store = Open();
    // The group spans forums: both messages are numbered 1, each in its own forum, and both wait
    // for the same commit.
    ASSERT_TRUE(store->KeepInGroup("Chess", Message(1, "one")));
    ASSERT_TRUE(store->KeepInGroup("Go", Message(1, "uno")));
    // A write of another kind inside the turn: it must not run inside the
    // group's transaction (a tick's BEGIN there would fail), and it commits it.
    KeptParticipant ann;
    ann.Forum = "Chess";
    ann.Slot = 1;
    ann.Name = "Ann";
    ann.Id = "id";
    ASSERT_TRUE(store->KeepParticipant(ann)) << store->Problem();
    ann.LastActivity = 1725354400;
    ASSERT_TRUE(store->KeepActivity({ann})) << store->Problem();
    ASSERT_TRUE(store->KeepInGroup("Chess", Message(2, "two")));
    // EndGroup returns the messages that were not kept, as pairs of forum and number, so an empty
    // list means that everything was committed.
    EXPECT_TRUE(store->EndGroup().empty()) << store->Problem();
    EXPECT_TRUE(store->EndGroup().empty());  // nothing open: nothing to say
  }
  {
    auto store = Open();
    EXPECT_EQ(Numbers(store->Newest("Chess", 10)), (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(Numbers(store->Newest("Go", 10)), (std::vector<std::int32_t>{1}));
    ASSERT_EQ(store->Participants().size(), 1u);
    EXPECT_EQ(store->Participants()[0].LastActivity, 1725354400);
  }

  // A file that may not grow (as on a full disk): the group's write fails,
  // and every message of the group is named as not kept.
  auto store = Open();
  // Committed by itself before the limit is set, so it must survive the loss of the group that
  // follows. It also gives the log something to measure below.
  ASSERT_TRUE(store->Keep("Chess", Message(3, "three")));
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with an error that SQLite can report.
  const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit tight = before;
  // Leaves the log room for 1024 more bytes, far less than one 8000-byte message. Only the soft
  // limit is lowered, so the process may raise it again afterwards without privileges.
  tight.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size("history.db-wal") + 1024);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  const std::string big(8000, 'z');
  bool written = true;
  std::int32_t number = 4;
  // SQLite may hold pages in memory before it writes them, so the call that fails is not known
  // beforehand. The loop runs until one does, with 40 as a bound. The number is raised after the
  // failing call as well and so ends one past the last message tried.
  for (; number < 40 && written; ++number) written = store->KeepInGroup("Chess", Message(number, big));
  const std::vector<std::pair<std::string, std::int32_t>> lost = store->EndGroup();
  // The limit and the signal handler belong to the whole process and would disturb later tests. No
  // ASSERT stands between setting the limit and this line, so the test cannot return with it still
  // in force.
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, oldHandler);
  std::vector<std::pair<std::string, std::int32_t>> expected;
  // The message whose write failed is part of the lost group too. If the very first call fails,
  // number ends at 5 and the expected list is just message 4.
  for (std::int32_t n = 4; n < number; ++n) expected.emplace_back("Chess", n);
  EXPECT_EQ(lost, expected) << store->Problem();
  EXPECT_NE(store->Problem(), "");
  EXPECT_EQ(Numbers(store->Newest("Chess", 100)), (std::vector<std::int32_t>{1, 2, 3}));
  // The file takes writes again once it may grow.
  ASSERT_TRUE(store->KeepInGroup("Chess", Message(4, "four")));
  // Number 4 is used a second time without a clash, since nothing of the lost group stayed in the
  // file.
  EXPECT_TRUE(store->EndGroup().empty()) << store->Problem();
  EXPECT_EQ(Numbers(store->Newest("Chess", 100)), (std::vector<std::int32_t>{1, 2, 3, 4}));
}

TEST(SqliteHistoryTest, BansKeepTheLatestWordOnEachAddress) {
  ScopedWorkingDirectory dir;
  {
    auto store = Open();
    ASSERT_TRUE(store->KeepBan("10.0.0.1", true));
    ASSERT_TRUE(store->KeepBan("10.0.0.2", true));
    ASSERT_TRUE(store->KeepBan("10.0.0.1", false));
  }
  const auto bans = Open()->Bans();
  EXPECT_EQ(bans, (std::vector<std::pair<std::string, bool>>{{"10.0.0.2", true}, {"10.0.0.1", false}}));
}

TEST(SqliteHistoryTest, BackupIsAWholeCopyAndNeverOverwrites) {
  ScopedWorkingDirectory dir;
  auto store = Open();
  ASSERT_TRUE(store->Keep("Chess", Message(1, "kept")));
  ASSERT_TRUE(store->Backup((dir.path() / "copy.db").string()));
  // The copy is opened as a history of its own while the first store is still open, so it has to
  // be complete without the original's log.
  EXPECT_EQ(Numbers(Open("copy.db")->Newest("Chess", 10)), (std::vector<std::int32_t>{1}));
  // The same target again: the copy is there now, so the backup is refused and Problem says why.
  EXPECT_FALSE(store->Backup((dir.path() / "copy.db").string()));
  EXPECT_NE(store->Problem().find("exists"), std::string::npos);
}

// A file that is not a sound database is renamed with the moment as its
// suffix, never overwritten, and a new history starts.
TEST(SqliteHistoryTest, DamagedFilesAreMovedAside) {
  const struct {
    const char* what;
    std::string content;
  } cases[] = {
      {"not a database", std::string(4096, 'x')},
      {"a database cut short", ""},  // filled below from a real one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedWorkingDirectory dir;
    std::string content = c.content;
    // Empty content marks the case whose bytes must come from a real database.
    if (content.empty()) {
      {
        // The block closes the store before the file is read; otherwise part of the messages could
        // still be in the log only.
        auto store = Open("whole.db");
        for (int n = 1; n <= 2000; ++n) ASSERT_TRUE(store->Keep("Chess", Message(n, std::string(200, 'm'))));
      }
      content = FileText("whole.db");
      // 2000 messages of 200 characters take up well over 400,000 bytes. The first half keeps a
      // valid header but lacks pages the database refers to, so a look at the header alone would
      // not find the damage.
      content.resize(content.size() / 2);
    }
    std::ofstream("history.db", std::ios::binary) << content;
    std::string report;
    auto store = Open("history.db", report);
    ASSERT_TRUE(store) << report;
    EXPECT_NE(report.find("history.db was damaged"), std::string::npos) << report;
    // The suffix is the moment passed to Open, written as date and time: 1725354307 becomes
    // 20240903-090507.
    EXPECT_NE(report.find("moved to history.db.20240903-090507"), std::string::npos) << report;
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both files in full on a failure.
    EXPECT_TRUE(FileText("history.db.20240903-090507") == content);
    EXPECT_TRUE(store->Keep("Chess", Message(1, "new start")));
    EXPECT_EQ(store->Newest("Chess", 10).size(), 1u);
  }
}

TEST(SqliteHistoryTest, AFileOfALaterFormatIsLeftAlone) {
  ScopedWorkingDirectory dir;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open("history.db", &db), SQLITE_OK);
    // One above the 2 that an upgraded file carries. The number alone marks the file as later; it
    // has no tables.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=3", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  const std::string before = FileText("history.db");
  std::string report;
  EXPECT_FALSE(Open("history.db", report));
  EXPECT_NE(report.find("later version"), std::string::npos) << report;
  EXPECT_NE(report.find("kept in memory only"), std::string::npos) << report;
  EXPECT_TRUE(FileText("history.db") == before);
  // A single entry means that no renamed copy and no log were left beside the file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(SqliteHistoryTest, AMissingDirectoryGivesMemoryOnly) {
  ScopedWorkingDirectory dir;
  std::string report;
  EXPECT_FALSE(Open("no/such/dir/history.db", report));
  EXPECT_NE(report.find("kept in memory only"), std::string::npos) << report;
}

// A server on fakes whose HistoryFile is kept in the test's directory.
class HistoryServer {
 public:
  // The order matters: the settings and the opener must be in place before OpenHistory, and the
  // history must be open before InitializeServer, which fills the forums from it. With MaxMessages
  // at 5 a forum shows only the last five messages.
  explicit HistoryServer(std::vector<std::string> forums = {"Main Forum", "Chess"}) {
    server.settings.ForumsList = std::move(forums);
    server.settings.MaxMessages = 5;
    server.settings.IdleLimit = 120;
    server.settings.HistoryFile = "history.db";
    server.openHistory = OpenSqliteHistory;
    OpenHistory(server);
    InitializeServer(server);
  }
  // Gives a forum's messages in memory as "number text", with a dash for the text of an erased
  // one, as in "6 -".
  std::vector<std::string> Texts(int forum) const {
    std::vector<std::string> texts;
    for (const StoredMessage& m : server.state.ForumMessages[static_cast<std::size_t>(forum)]) {
      texts.push_back(std::to_string(m.Number) + " " + (m.Removed ? "-" : m.Text));
    }
    return texts;
  }
  // The three fakes are declared before the server that is built on them, so they exist first and
  // are destroyed after it.
  FakeSockets sockets;
  FakePanel panel;
  FakeClock clock;
  Server server{sockets, panel, clock};
};

using Texts = std::vector<std::string>;

TEST(HistoryCoreTest, StartAndRestartLoadTheNewestAndNumberingGoesOn) {
  ScopedWorkingDirectory dir;
  {
    HistoryServer first;
    // The welcome message takes number 1, so "chess 1" is number 2 and "chess 6" is number 7. Five
    // fit in memory, which leaves 3 to 7.
    for (int n = 1; n <= 6; ++n) AdministratorPost(first.server, 1, "Op", "chess " + std::to_string(n));
    AdministratorPost(first.server, 0, "Op", "main");
    EXPECT_EQ(first.Texts(1), (Texts{"3 chess 2", "4 chess 3", "5 chess 4", "6 chess 5", "7 chess 6"}));
    InitializeServer(first.server);  // Restart
    EXPECT_EQ(first.Texts(1), (Texts{"3 chess 2", "4 chess 3", "5 chess 4", "6 chess 5", "7 chess 6"}));
    // The 6 is the message's number, not its position or its text: it removes "chess 5".
    ASSERT_EQ(DeleteForumMessage(first.server, 1, 6), ModerationResult::Done);
  }
  HistoryServer second;
  // No second welcome; the erased place stays; the next number follows.
  EXPECT_EQ(second.Texts(0), (Texts{"1 Welcome !", "2 main"}));
  EXPECT_EQ(second.Texts(1), (Texts{"3 chess 2", "4 chess 3", "5 chess 4", "6 -", "7 chess 6"}));
  AdministratorPost(second.server, 1, "Op", "next");
  // The number goes on from the last one in the file: 7 was loaded, so the new post is 8.
  EXPECT_EQ(second.server.state.ForumMessages[1].back().Number, 8);
  // Other forum ids hold only their welcome, in memory.
  EXPECT_EQ(second.Texts(2), (Texts{"1 Welcome !"}));
  EXPECT_EQ(second.server.state.HistoryWritesFailed, 0);
}

TEST(HistoryCoreTest, ForumsKeepTheirHistoryByNameWhateverTheirPlace) {
  ScopedWorkingDirectory dir;
  {
    HistoryServer first({"Main Forum", "Chess", "Go"});
    AdministratorPost(first.server, 1, "Op", "about chess");
    AdministratorPost(first.server, 2, "Op", "about go");
  }
  // Chess moves from place 1 to 3 and Go from 2 to 1. Tennis has nothing in the file and so begins
  // with a welcome of its own.
  HistoryServer reordered({"Main Forum", "Go", "Tennis", "Chess"});
  EXPECT_EQ(reordered.Texts(1), (Texts{"1 Welcome !", "2 about go"}));
  EXPECT_EQ(reordered.Texts(2), (Texts{"1 Welcome !"}));
  EXPECT_EQ(reordered.Texts(3), (Texts{"1 Welcome !", "2 about chess"}));
}

TEST(HistoryCoreTest, TheTickTrimsToHistoryLimit) {
  ScopedWorkingDirectory dir;
  HistoryServer chat;
  for (int n = 1; n <= 12; ++n) AdministratorPost(chat.server, 1, "Op", "m");
  chat.server.settings.HistoryLimit = "0";  // no limit
  TrimHistory(chat.server);
  // The welcome and 12 posts make 13. They are counted in the file, because memory holds five at
  // most and would not show what was trimmed.
  EXPECT_EQ(chat.server.history->After("Chess", 0).size(), 13u);
  chat.server.settings.HistoryLimit = "4";
  TrimHistory(chat.server);
  // Of the numbers 1 to 13 the four newest stay, and one call is enough to remove the other nine.
  EXPECT_EQ(Numbers(chat.server.history->After("Chess", 0)), (std::vector<std::int32_t>{10, 11, 12, 13}));
  EXPECT_EQ(Numbers(chat.server.history->After("Main Forum", 0)), (std::vector<std::int32_t>{1}));
}

TEST(HistoryCoreTest, BansFromTheHistoryFileHaveTheLastWord) {
  ScopedWorkingDirectory dir;
  {
    auto store = Open();
    ASSERT_TRUE(store->KeepBan("10.0.0.3", true));
    ASSERT_TRUE(store->KeepBan("10.0.0.1", false));
  }
  FakeSockets sockets;
  FakePanel panel;
  FakeClock clock;
  Server server{sockets, panel, clock};
  server.settings.Banned = {"10.0.0.1", "10.0.0.2"};  // as the settings file lists them
  server.settings.HistoryFile = "history.db";
  server.openHistory = OpenSqliteHistory;
  OpenHistory(server);
  EXPECT_EQ(server.settings.Banned, (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
}

// Writes that the database refuses.
class RefusingStore : public HistoryStore {
 public:
  bool Keep(const std::string&, const StoredMessage&) override { return false; }
  bool Erase(const std::string&, std::int32_t) override { return false; }
  bool KeepBan(const std::string&, bool) override { return false; }
  bool KeepParticipant(const KeptParticipant&) override { return false; }
  bool ForgetParticipant(const std::string&, int) override { return false; }
  bool KeepActivity(const std::vector<KeptParticipant>&) override { return false; }
  // A failed trim is -1, because 0 is the answer when there was nothing to remove.
  std::int64_t Trim(const std::string&, std::int64_t, std::int64_t) override { return -1; }
  void Checkpoint() override {}
  bool Backup(const std::string&) override { return false; }
  std::vector<StoredMessage> Newest(const std::string&, int) override { return {}; }
  std::vector<StoredMessage> After(const std::string&, std::int32_t) override { return {}; }
  std::vector<KeptParticipant> Participants() override { return {}; }
  std::vector<std::pair<std::string, bool>> Bans() override { return {}; }
  std::vector<StoredMessage> Before(const std::string&, std::int32_t, int) override { return {}; }
  bool StillAtItsPath() override { return true; }
  // This text must turn up in the operator's notice, in brackets after the file's name.
  std::string Problem() const override { return "disk full"; }
};

TEST(HistoryCoreTest, FailedWritesAreCountedAndToldOnceAMinute) {
  FakeSockets sockets;
  FakePanel panel;
  FakeClock clock;
  Server server{sockets, panel, clock};
  server.settings.ForumsList = {"Main Forum"};
  server.settings.MaxMessages = 25;
  server.settings.HistoryFile = "history.db";
  // The store is put in place directly, without OpenHistory, so no file is opened; the HistoryFile
  // setting only supplies the name that the notice shows.
  server.history = std::make_unique<RefusingStore>();
  InitializeServer(server);  // the welcome message cannot be kept either
  EXPECT_FALSE(AdministratorPost(server, 0, "Op", "one"));
  EXPECT_FALSE(AdministratorPost(server, 0, "Op", "two"));
  // Never shown as stored: only the welcome message is in the store.
  EXPECT_EQ(server.state.ForumMessages[0].back().Text, "Welcome !");
  EXPECT_EQ(server.state.ForumMessages[0].size(), 1u);
  // The welcome, "one" and "two" were each refused and counted, yet only one notice appeared,
  // since all three fell within the same minute.
  EXPECT_EQ(server.state.HistoryWritesFailed, 3);
  ASSERT_EQ(panel.messages.size(), 1u);
  EXPECT_NE(panel.messages[0].text.find("history file history.db (disk full)"), std::string::npos)
      << panel.messages[0].text;
  // At 59 seconds a further failure is counted but not told; one second more completes the minute,
  // and the next failure may be told.
  clock.now += 59;
  AdministratorPost(server, 0, "Op", "three");
  EXPECT_EQ(panel.messages.size(), 1u);
  clock.now += 1;
  TrimHistory(server);
  ASSERT_EQ(panel.messages.size(), 2u);
  // Four messages have been refused by now, the welcome among them, so the 5 also takes in a write
  // refused within TrimHistory. Failures that were not told at the time are thus not lost from the
  // count.
  EXPECT_NE(panel.messages[1].text.find("5 history writes failed"), std::string::npos)
      << panel.messages[1].text;
}

}  // namespace
}  // namespace gabbleton::testing
