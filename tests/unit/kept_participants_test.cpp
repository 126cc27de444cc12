// Conversation participants kept in the history file, so that a SIGKILL or
// an upgrade logs nobody out: the SQLite table, the upgrade of a version-1
// file, and the core's procedures (entry, end, tick, start-up).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <sqlite3.h>

#include "app/startup.h"
#include "conversation/session_keys.h"
#include "fakes.h"
#include "history/history.h"
#include "history/sqlite_history.h"
#include "scoped_directory.h"

namespace gabbleton::testing {
namespace {

constexpr DateTime Moment = 1725354307;

KeptParticipant Kept(std::string forum, int slot, std::string name) {
  KeptParticipant kept;
  kept.Forum = std::move(forum);
  kept.Slot = slot;
  kept.Name = name;
  kept.NameText = name + " [10.0.0." + std::to_string(slot) + "]";
  kept.Id = KeyDigest("key of " + name);
  kept.ListenId = KeyDigest("listen key of " + name);
  kept.Address = "10.0.0." + std::to_string(slot);
  kept.SexAge = "F/30";
  kept.UserAgent = "Firefox/128.0";
  kept.Entry = Moment - 600;
  kept.LastActivity = Moment - 30;
  return kept;
}

// Every field, so that a comparison names the one that differs.
std::string Fields(const KeptParticipant& p) {
  return p.Forum + "|" + std::to_string(p.Slot) + "|" + p.Name + "|" + p.NameText + "|" + p.Id +
         "|" + p.ListenId + "|" + p.Address + "|" + p.SexAge + "|" + p.UserAgent + "|" +
         std::to_string(p.Entry) + "|" + std::to_string(p.LastActivity);
}

std::vector<std::string> Fields(const std::vector<KeptParticipant>& participants) {
  std::vector<std::string> fields;
  for (const KeptParticipant& p : participants) fields.push_back(Fields(p));
  return fields;
}

// The database file and its log, as bytes.
std::string FilesText(const std::filesystem::path& dir) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

std::unique_ptr<HistoryStore> Open() {
  std::string report;
  auto store = OpenSqliteHistory("history.db", Moment, report);
  EXPECT_TRUE(store) << report;
  EXPECT_EQ(report, "");
  return store;
}

// Runs SQL on the file with SQLite itself, the server's store closed.
void Execute(const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open("history.db", &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// One number SQLite reads from the file (a pragma, a count).
std::int64_t Number(const char* sql) {
  sqlite3* db = nullptr;
  std::int64_t number = -1;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_open("history.db", &db) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
    number = sqlite3_column_int64(s, 0);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return number;
}

TEST(KeptParticipantsStoreTest, KeptChangedForgottenAndReadBack) {
  ScopedWorkingDirectory dir;
  KeptParticipant ann = Kept("Chess", 3, "Ann");
  KeptParticipant bob = Kept("Chess", 7, "Bob");
  KeptParticipant cy = Kept("Go", 3, "Cy");  // the same slot in another forum
  KeptParticipant dee = Kept("Go", 4, "Dee");
  {
    auto store = Open();
    for (const KeptParticipant& p : {ann, bob, cy, dee}) ASSERT_TRUE(store->KeepParticipant(p));
    // A newcomer in Ann's slot replaces her row.
    ann = Kept("Chess", 3, "Ann2");
    ASSERT_TRUE(store->KeepParticipant(ann));
    ASSERT_TRUE(store->ForgetParticipant("Go", 4));
    ASSERT_TRUE(store->ForgetParticipant("Go", 9));  // nothing there: no harm
    // The tick's activities in one call; a row whose slot someone else
    // took since (another id) is left alone.
    ann.LastActivity = Moment - 5;
    cy.LastActivity = Moment - 2;
    KeptParticipant stale = Kept("Chess", 7, "Someone before Bob");
    stale.LastActivity = Moment;
    ASSERT_TRUE(store->KeepActivity({ann, cy, stale}));
    ASSERT_TRUE(store->KeepActivity({}));
  }
  auto store = Open();
  EXPECT_EQ(Fields(store->Participants()), Fields(std::vector<KeptParticipant>{ann, bob, cy}));
  EXPECT_EQ(store->Problem(), "");
}

// A version-1 file: messages and bans, no ids and no participants.
constexpr const char* VersionOne =
    "CREATE TABLE message (forum TEXT NOT NULL, seq INTEGER NOT NULL, number INTEGER NOT NULL,"
    " posted INTEGER NOT NULL, display TEXT NOT NULL, text TEXT NOT NULL, xprivate TEXT NOT NULL,"
    " url TEXT NOT NULL, operator INTEGER NOT NULL, removed INTEGER NOT NULL, author TEXT NOT NULL,"
    " kind INTEGER NOT NULL, recipient TEXT NOT NULL, PRIMARY KEY (forum, seq)) WITHOUT ROWID;"
    "CREATE TABLE ban (address TEXT PRIMARY KEY, banned INTEGER NOT NULL);"
    "INSERT INTO message VALUES ('Chess', 1, 1, 1725354000, 'Administrator', 'Welcome !', '', '',"
    " 0, 0, '', 0, '');"
    "INSERT INTO message VALUES ('Chess', 2, 2, 1725354100, '<B>Ann</B>', 'psst', '', '',"
    " 0, 0, 'Ann', 2, 'Bob');"
    "INSERT INTO ban VALUES ('10.0.0.9', 1);"
    "PRAGMA user_version=1;";

TEST(KeptParticipantsStoreTest, AVersionOneFileIsUpgradedInPlace) {
  ScopedWorkingDirectory dir;
  Execute(VersionOne);
  {
    auto store = Open();
    const std::vector<StoredMessage> kept = store->Newest("Chess", 10);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].Text, "Welcome !");
    EXPECT_EQ(kept[0].PrivateTo, "");
    // The old file named no recipient: the private message is shown to nobody.
    EXPECT_EQ(kept[1].Text, "psst");
    EXPECT_EQ(kept[1].Kind, MessageKind::Private);
    EXPECT_EQ(kept[1].RecipientHtml, "Bob");
    EXPECT_EQ(kept[1].AuthorId, "");
    EXPECT_EQ(kept[1].PrivateTo, KeptPrivateMark);
    EXPECT_EQ(store->Bans(), (std::vector<std::pair<std::string, bool>>{{"10.0.0.9", true}}));
    // The new columns and table take writes at once.
    StoredMessage secret;
    secret.Number = 3;
    secret.Text = "new psst";
    secret.Kind = MessageKind::Private;
    secret.AuthorId = KeyDigest("a");
    secret.PrivateTo = KeyDigest("b");
    ASSERT_TRUE(store->Keep("Chess", secret));
    ASSERT_TRUE(store->KeepParticipant(Kept("Chess", 1, "Ann")));
  }
  EXPECT_EQ(Number("PRAGMA user_version"), 2);
  auto store = Open();
  const std::vector<StoredMessage> after = store->After("Chess", 2);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].AuthorId, KeyDigest("a"));
  EXPECT_EQ(after[0].PrivateTo, KeyDigest("b"));
  EXPECT_EQ(Fields(store->Participants()), Fields(std::vector<KeptParticipant>{Kept("Chess", 1, "Ann")}));
}

// An upgrade that fails halfway (here a version-1 file that somehow has
// one of the new columns already) leaves the file as it was.
TEST(KeptParticipantsStoreTest, AFailedUpgradeChangesNothing) {
  ScopedWorkingDirectory dir;
  Execute(VersionOne);
  Execute("ALTER TABLE message ADD COLUMN private_to TEXT NOT NULL DEFAULT ''");
  std::string report;
  EXPECT_FALSE(OpenSqliteHistory("history.db", Moment, report));
  EXPECT_NE(report.find("could not be brought up"), std::string::npos) << report;
  EXPECT_NE(report.find("kept in memory only"), std::string::npos) << report;
  EXPECT_EQ(Number("PRAGMA user_version"), 1);
  EXPECT_EQ(Number("SELECT count(*) FROM pragma_table_info('message') WHERE name = 'author_id'"), 0);
  EXPECT_EQ(Number("SELECT count(*) FROM sqlite_schema WHERE name = 'participant'"), 0);
  EXPECT_EQ(Number("SELECT count(*) FROM message"), 2);
}

// A server on fakes started at `now`, its HistoryFile in the test's
// directory (or the store given).
class KeptServer {
 public:
  explicit KeptServer(std::vector<std::string> forums = {"Main Forum", "Chess", "Go"},
                      std::string conversation = "1", DateTime now = Moment,
                      std::unique_ptr<HistoryStore> store = nullptr) {
    clock.now = now;
    server.settings.ForumsList = std::move(forums);
    server.settings.MaxMessages = 25;
    server.settings.IdleLimit = 120;
    server.settings.Conversation = std::move(conversation);
    server.settings.HistoryFile = "history.db";
    if (store) {
      server.history = std::move(store);
    } else {
      server.openHistory = OpenSqliteHistory;
      OpenHistory(server);
    }
    InitializeServer(server);
  }

  // Takes slot `slot` of `forum` as an entry in conversation mode does,
  // with a fresh session key.
  Participant& Enter(int forum, int slot, const std::string& name) {
    Participant& p = Slot(forum, slot);
    p.Name = name;
    p.Address = "10.0.0." + std::to_string(slot);
    p.NameText = name + " [" + p.Address + "]";
    p.Key = NewSessionKey();
    p.ListenKey = ListenKeyOf(p.Key);
    p.Id = KeyDigest(p.Key);
    p.ListenId = KeyDigest(p.ListenKey);
    p.SexAge = "M/40";
    p.UserAgent = "Chromium/126";
    p.Entry = clock.now;
    p.LastActivity = clock.now;
    server.state.ForumParticipants[static_cast<std::size_t>(forum)].Count += 1;
    KeepParticipantEntry(server, forum, slot);
    return p;
  }

  Participant& Slot(int forum, int slot) {
    return server.state.ForumParticipants[static_cast<std::size_t>(forum)]
        .Slots[static_cast<std::size_t>(slot)];
  }

  FakeSockets sockets;
  FakePanel panel;
  FakeClock clock;
  Server server{sockets, panel, clock};
};

TEST(KeptParticipantsCoreTest, AStartAfterAKillTakesEveryoneBackIntoTheirSlots) {
  ScopedWorkingDirectory dir;
  std::string annKey, annListenKey, annId, bobId;
  {
    KeptServer first;
    Participant& ann = first.Enter(1, 4, "Ann");
    annKey = ann.Key;
    annListenKey = ann.ListenKey;
    annId = ann.Id;
    EXPECT_EQ(ann.KeptActivity, ann.LastActivity);
    bobId = first.Enter(2, 1, "Bob").Id;
    first.clock.now += 40;
    ann.LastActivity = first.clock.now;  // Ann posts; the tick writes it
    KeepParticipantsActivity(first.server);
    EXPECT_EQ(ann.KeptActivity, first.clock.now);
    // The file holds the digests of the keys, never a key.
    const std::string files = FilesText(dir.path());
    EXPECT_NE(files.find(annId), std::string::npos);
    EXPECT_NE(files.find(KeyDigest(annListenKey)), std::string::npos);
    EXPECT_EQ(files.find(annKey), std::string::npos);
    EXPECT_EQ(files.find(annListenKey), std::string::npos);
    EXPECT_EQ(first.server.state.HistoryWritesFailed, 0);
  }  // the process ends without a word to anyone

  // Forums reordered in the meantime: participants stay with their forum's name.
  KeptServer second({"Main Forum", "Go", "Chess"}, "1", Moment + 300);
  LoadParticipants(second.server);
  const Participant& ann = second.Slot(2, 4);
  EXPECT_EQ(ann.Name, "Ann");
  EXPECT_EQ(ann.NameText, "Ann [10.0.0.4]");
  EXPECT_EQ(ann.Id, annId);
  EXPECT_EQ(ann.ListenId, KeyDigest(annListenKey));
  EXPECT_EQ(ann.Address, "10.0.0.4");
  EXPECT_EQ(ann.SexAge, "M/40");
  EXPECT_EQ(ann.UserAgent, "Chromium/126");
  EXPECT_EQ(ann.Entry, Moment);
  EXPECT_EQ(ann.LastActivity, Moment + 40);
  EXPECT_EQ(ann.KeptActivity, Moment + 40);
  // Her page proves its key again; until it reconnects, idleness waits.
  EXPECT_EQ(ann.Key, "");
  EXPECT_EQ(ann.ListenKey, "");
  EXPECT_EQ(ann.StreamClosed, Moment + 300);
  EXPECT_EQ(second.Slot(1, 1).Id, bobId);
  // Counted as entries are, and shown in the forum's table.
  const ServerState& state = second.server.state;
  EXPECT_EQ(state.ForumParticipants[2].Count, 1);
  EXPECT_EQ(state.ForumParticipants[1].Count, 1);
  EXPECT_EQ(state.ForumParticipants[2].Peak, "1");
  EXPECT_EQ(state.CurrentVisitors, 2);
  EXPECT_NE(state.ForumParticipants[2].Table.find("Ann [10.0.0.4]"), std::string::npos);

  // Loading again (a Restart that kept them in memory) counts nobody twice.
  LoadParticipants(second.server);
  EXPECT_EQ(state.CurrentVisitors, 2);
  EXPECT_EQ(state.ForumParticipants[2].Count, 1);
}

TEST(KeptParticipantsCoreTest, AParticipantBeyondTheHundredthSlotIsTakenBackToo) {
  ScopedWorkingDirectory dir;
  std::string id;
  {
    KeptServer first;
    first.server.state.ForumParticipants[1].Slots.resize(351);  // a crowd entered before
    id = first.Enter(1, 350, "Cy").Id;
  }
  KeptServer second({"Main Forum", "Chess", "Go"}, "1", Moment + 60);
  LoadParticipants(second.server);
  ASSERT_GT(second.server.state.ForumParticipants[1].Slots.size(), 350u);
  EXPECT_EQ(second.Slot(1, 350).Name, "Cy");
  EXPECT_EQ(second.Slot(1, 350).Id, id);
  EXPECT_EQ(second.server.state.ForumParticipants[1].Count, 1);
}

TEST(KeptParticipantsCoreTest, WhoIsNotTakenBackIsForgotten) {
  const struct {
    const char* what;
    std::vector<std::string> forums;
    const char* conversation;
    std::vector<std::string> left;  // forum|slot rows still in the file
  } cases[] = {
      {"every forum still listed", {"Main Forum", "Chess", "Go"}, "1", {"Chess|4", "Go|1"}},
      {"Go no longer listed", {"Main Forum", "Chess"}, "1", {"Chess|4"}},
      {"the forum page serves again", {"Main Forum", "Chess", "Go"}, "0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedWorkingDirectory dir;
    {
      KeptServer first;
      first.Enter(1, 4, "Ann");
      first.Enter(2, 1, "Bob");
    }
    KeptServer second(c.forums, c.conversation);
    LoadParticipants(second.server);
    std::vector<std::string> left;
    for (const KeptParticipant& p : second.server.history->Participants()) {
      left.push_back(p.Forum + "|" + std::to_string(p.Slot));
    }
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(second.server.state.CurrentVisitors, static_cast<double>(c.left.size()));
    EXPECT_EQ(second.server.state.ForumParticipants[1].Slots[4].Id.empty(), c.left.empty());
  }
}

TEST(KeptParticipantsCoreTest, AnEndedSessionIsForgottenAndItsSlotFreeAtTheNextStart) {
  ScopedWorkingDirectory dir;
  {
    KeptServer first;
    first.Enter(1, 4, "Ann");
    first.Enter(1, 5, "Bob");
    first.Slot(1, 4) = Participant{};  // kicked, left or expired
    ForgetKeptParticipant(first.server, 1, 4);
  }
  KeptServer second;
  LoadParticipants(second.server);
  EXPECT_EQ(second.Slot(1, 4).NameText, "");
  EXPECT_EQ(second.Slot(1, 5).Name, "Bob");
  EXPECT_EQ(second.server.state.CurrentVisitors, 1);
}

// A forum name listed twice has one history; its participants are kept for
// the first position only, so the second cannot write over the first's rows.
TEST(KeptParticipantsCoreTest, AForumListedTwiceKeepsTheFirstPositionsParticipants) {
  ScopedWorkingDirectory dir;
  KeptServer chat({"Main Forum", "Chess", "Chess"});
  const std::string annId = chat.Enter(1, 4, "Ann").Id;
  chat.Enter(2, 4, "Bob");
  chat.clock.now += 10;
  chat.Slot(2, 4).LastActivity = chat.clock.now;
  KeepParticipantsActivity(chat.server);
  ForgetKeptParticipant(chat.server, 2, 4);
  const std::vector<KeptParticipant> kept = chat.server.history->Participants();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Id, annId);
  EXPECT_EQ(kept[0].LastActivity, Moment);
}

// Participants the tick sends to the store, and whether it takes them.
class ActivityRecorder : public HistoryStore {
 public:
  bool Keep(const std::string&, const StoredMessage&) override { return true; }
  bool Erase(const std::string&, std::int32_t) override { return true; }
  bool KeepBan(const std::string&, bool) override { return true; }
  bool KeepParticipant(const KeptParticipant&) override { return !refuse; }
  bool ForgetParticipant(const std::string&, int) override { return !refuse; }
  bool KeepActivity(const std::vector<KeptParticipant>& participants) override {
    calls.push_back(participants);
    return !refuse;
  }
  std::int64_t Trim(const std::string&, std::int64_t, std::int64_t) override { return 0; }
  void Checkpoint() override {}
  bool Backup(const std::string&) override { return true; }
  std::vector<StoredMessage> Newest(const std::string&, int) override { return {}; }
  std::vector<StoredMessage> After(const std::string&, std::int32_t) override { return {}; }
  std::vector<KeptParticipant> Participants() override { return {}; }
  std::vector<std::pair<std::string, bool>> Bans() override { return {}; }
  std::vector<StoredMessage> Before(const std::string&, std::int32_t, int) override { return {}; }
  bool StillAtItsPath() override { return true; }
  std::string Problem() const override { return refuse ? "disk full" : ""; }

  bool refuse = false;
  std::vector<std::vector<KeptParticipant>> calls;
};

TEST(KeptParticipantsCoreTest, TheTickWritesOnlyChangedActivityInOneCall) {
  auto owned = std::make_unique<ActivityRecorder>();
  ActivityRecorder& store = *owned;
  KeptServer chat({"Main Forum", "Chess", "Go"}, "1", Moment, std::move(owned));
  chat.Enter(1, 4, "Ann");
  chat.Enter(1, 5, "Bob");
  chat.Enter(2, 1, "Cy");
  chat.Slot(2, 2).NameText = "Classic [10.0.0.2]";  // no session key: never kept
  chat.Slot(2, 2).LastActivity = Moment;

  KeepParticipantsActivity(chat.server);
  EXPECT_TRUE(store.calls.empty());  // nothing changed since their entries

  chat.clock.now += 20;
  chat.Slot(1, 4).LastActivity = chat.clock.now;
  chat.Slot(2, 1).LastActivity = chat.clock.now;
  store.refuse = true;
  KeepParticipantsActivity(chat.server);
  EXPECT_EQ(chat.server.state.HistoryWritesFailed, 1);
  store.refuse = false;
  KeepParticipantsActivity(chat.server);  // what was refused is tried again
  ASSERT_EQ(store.calls.size(), 2u);
  std::vector<std::string> written;
  for (const KeptParticipant& p : store.calls[1]) {
    written.push_back(p.Forum + "|" + std::to_string(p.Slot) + "|" + std::to_string(p.LastActivity));
  }
  const std::string now = std::to_string(chat.clock.now);
  EXPECT_EQ(written, (std::vector<std::string>{"Chess|4|" + now, "Go|1|" + now}));
  EXPECT_EQ(store.calls[1][0].Id, chat.Slot(1, 4).Id);

  KeepParticipantsActivity(chat.server);
  EXPECT_EQ(store.calls.size(), 2u);  // all kept now
}

}  // namespace
}  // namespace gabbleton::testing
