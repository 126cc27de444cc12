#include "history/sqlite_history.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/text_forms.h"
#include "history/sqlite_format.h"
#include "conversation/members.h"  // upward: the history file keeps the members' records too

namespace gabbleton {

namespace {

using namespace history_format;

bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// Errors that say the file is not a sound database of ours.
bool IsDamage(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_CANTOPEN ||
         primary == SQLITE_FORMAT;
}

class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(statement_); }

  int Prepare(sqlite3* db, const char* sql) {
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr);
  }
  // Ready for a fresh run: earlier results and bindings gone.
  sqlite3_stmt* Fresh() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    return statement_;
  }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

void BindText(sqlite3_stmt* statement, int index, std::string_view text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
              : std::string();
}

StoredMessage ReadMessage(sqlite3_stmt* statement) {
  StoredMessage message;
  message.Number = sqlite3_column_int(statement, 0);
  message.Posted = sqlite3_column_int64(statement, 1);
  message.Display = ColumnText(statement, 2);
  message.Text = ColumnText(statement, 3);
  message.XPrivate = ColumnText(statement, 4);
  message.URL = ColumnText(statement, 5);
  message.FromOperator = sqlite3_column_int(statement, 6) != 0;
  message.Removed = sqlite3_column_int(statement, 7) != 0;
  message.AuthorHtml = ColumnText(statement, 8);
  const int kind = sqlite3_column_int(statement, 9);
  message.Kind = kind == 1 ? MessageKind::Action : kind == 2 ? MessageKind::Private : MessageKind::Said;
  message.RecipientHtml = ColumnText(statement, 10);
  message.AuthorId = ColumnText(statement, 11);
  message.PrivateTo = ColumnText(statement, 12);
  // A private message of a version-1 file names no recipient: nobody reads it.
  if (message.Kind == MessageKind::Private && message.PrivateTo.empty()) {
    message.PrivateTo = KeptPrivateMark;
  }
  return message;
}

KeptParticipant ReadParticipant(sqlite3_stmt* statement) {
  KeptParticipant participant;
  participant.Forum = ColumnText(statement, 0);
  participant.Slot = sqlite3_column_int(statement, 1);
  participant.Name = ColumnText(statement, 2);
  participant.NameText = ColumnText(statement, 3);
  participant.Id = ColumnText(statement, 4);
  participant.ListenId = ColumnText(statement, 5);
  participant.Address = ColumnText(statement, 6);
  participant.SexAge = ColumnText(statement, 7);
  participant.UserAgent = ColumnText(statement, 8);
  participant.Entry = sqlite3_column_int64(statement, 9);
  participant.LastActivity = sqlite3_column_int64(statement, 10);
  return participant;
}

class SqliteHistory : public HistoryStore, public MemberStore {
 public:
  explicit SqliteHistory(sqlite3* db) : db_(db) {}
  SqliteHistory(const SqliteHistory&) = delete;
  SqliteHistory& operator=(const SqliteHistory&) = delete;
  ~SqliteHistory() override {
    // A group still open is kept, as the store in memory holds it.
    SettleGroup();
    // Statements first: a connection closes only once they are gone.
    keep_.reset();
    erase_.reset();
    ban_.reset();
    trim_.reset();
    newest_.reset();
    after_.reset();
    bans_.reset();
    before_.reset();
    keepParticipant_.reset();
    forgetParticipant_.reset();
    keepActivity_.reset();
    participants_.reset();
    keepMember_.reset();
    forgetMember_.reset();
    members_.reset();
    sqlite3_close(db_);
  }

  // Everything that must work before the store is handed out; the error
  // code of the first step that failed, SQLITE_OK when all went well.
  int Prepare() {
    // A file of a later format is not touched at all.
    int version = 0;
    int code = ReadVersion(version);
    if (code != SQLITE_OK) return code;
    if (version > FormatVersion) {
      problem_ = "written by a later version of Gabbleton";
      return SQLITE_ERROR;
    }
    // The server is the file's only user while it runs: no locks to take
    // and give back for each message, and no second server on the same file.
    if ((code = Run("PRAGMA locking_mode=EXCLUSIVE")) != SQLITE_OK) return code;
    // A read-only file still serves its history; its writes fail one by one.
    code = Run("PRAGMA journal_mode=WAL");
    if (code != SQLITE_OK && (code & 0xff) != SQLITE_READONLY) return code;
    // The log reaches the disk at each checkpoint (in the tick); a commit is
    // in the system at once, so a crash of the server loses nothing.
    if ((code = Run("PRAGMA synchronous=NORMAL")) != SQLITE_OK) return code;
    // A checkpoint every 1000 pages keeps the log small, so each commit
    // overwrites blocks the log already has instead of growing the file
    // (measured: a third less CPU per post than checkpointing only in the
    // tick); the tick checkpoints a quiet server's last commits too.
    if ((code = Run("PRAGMA wal_autocheckpoint=1000")) != SQLITE_OK) return code;
    if ((code = Run("PRAGMA journal_size_limit=16777216")) != SQLITE_OK) return code;
    // What is deleted is overwritten, not merely freed: an erased message
    // leaves no trace in the file. Only deleting pays for it.
    if ((code = Run("PRAGMA secure_delete=ON")) != SQLITE_OK) return code;
    sqlite3_busy_timeout(db_, 200);
    if (version < FormatVersion && (code = Upgrade(version)) != SQLITE_OK) return code;
    if ((code = PrepareStatements()) != SQLITE_OK) return code;
    return QuickCheck();
  }

  bool Keep(const std::string& forum, const StoredMessage& message) override {
    SettleGroup();
    return Insert(forum, message);
  }

  bool KeepInGroup(const std::string& forum, const StoredMessage& message) override {
    if (group_.empty() && Run("BEGIN") != SQLITE_OK) return false;
    group_.emplace_back(forum, message.Number);
    if (Insert(forum, message)) return true;
    // Some errors (a full disk among them) end the transaction themselves:
    // the group goes whole, never in part.
    RollBack();
    LoseGroup();
    return false;
  }

  std::vector<std::pair<std::string, std::int32_t>> EndGroup() override {
    SettleGroup();
    std::vector<std::pair<std::string, std::int32_t>> lost;
    lost.swap(lost_);
    return lost;
  }

  bool Erase(const std::string& forum, std::int32_t number) override {
    SettleGroup();
    sqlite3_stmt* s = erase_->Fresh();
    BindText(s, 1, forum);
    sqlite3_bind_int(s, 2, number);
    if (!Done(s)) return false;
    // The log still holds the page as it was: move the erased page into
    // the file and empty the log, so no copy of the text is left anywhere.
    const int code = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    return Note(code);
  }

 private:
  bool Insert(const std::string& forum, const StoredMessage& message) {
    sqlite3_stmt* s = keep_->Fresh();
    BindText(s, 1, forum);
    sqlite3_bind_int(s, 2, message.Number);
    sqlite3_bind_int64(s, 3, message.Posted);
    BindText(s, 4, message.Display);
    BindText(s, 5, message.Text);
    BindText(s, 6, message.XPrivate);
    BindText(s, 7, message.URL);
    sqlite3_bind_int(s, 8, message.FromOperator ? 1 : 0);
    sqlite3_bind_int(s, 9, message.Removed ? 1 : 0);
    BindText(s, 10, message.AuthorHtml);
    sqlite3_bind_int(s, 11, message.Kind == MessageKind::Action    ? 1
                            : message.Kind == MessageKind::Private ? 2
                                                                   : 0);
    BindText(s, 12, message.RecipientHtml);
    BindText(s, 13, message.AuthorId);
    BindText(s, 14, message.PrivateTo);
    return Done(s);
  }

  // Any write other than a group's commits the group first, so that it
  // never runs inside a transaction it did not open.
  void SettleGroup() {
    if (group_.empty()) return;
    // A failed statement may have ended the group's transaction already.
    if (sqlite3_get_autocommit(db_) == 0 && Run("COMMIT") == SQLITE_OK) {
      group_.clear();
      return;
    }
    RollBack();
    LoseGroup();
  }

  void LoseGroup() {
    lost_.insert(lost_.end(), group_.begin(), group_.end());
    group_.clear();
  }

 public:

  bool StillAtItsPath() override {
    struct stat now {};
    return stat(path_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_;
  }

  std::vector<StoredMessage> Before(const std::string& forum, std::int32_t before,
                                    int count) override {
    sqlite3_stmt* s = before_->Fresh();
    BindText(s, 1, forum);
    sqlite3_bind_int(s, 2, before);
    sqlite3_bind_int(s, 3, count);
    std::vector<StoredMessage> messages = ReadAll(s);
    return {messages.rbegin(), messages.rend()};
  }

  // The file's identity at opening: a file removed or replaced while the
  // server runs no longer has it.
  void NoteIdentity(const std::string& path) {
    path_ = path;
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
      device_ = info.st_dev;
      inode_ = info.st_ino;
    }
  }

  bool KeepBan(const std::string& address, bool banned) override {
    SettleGroup();
    sqlite3_stmt* s = ban_->Fresh();
    BindText(s, 1, address);
    sqlite3_bind_int(s, 2, banned ? 1 : 0);
    return Done(s);
  }

  bool KeepMember(const KeptMember& member) override {
    SettleGroup();
    sqlite3_stmt* s = MemberStatement(keepMember_,
                                      "INSERT OR REPLACE INTO member (folded, name, moderator, hash)"
                                      " VALUES (?1, ?2, ?3, ?4)");
    if (s == nullptr) return false;
    BindText(s, 1, member.Folded);
    BindText(s, 2, member.Name);
    sqlite3_bind_int(s, 3, member.Moderator ? 1 : 0);
    BindText(s, 4, member.Hash);
    return Done(s);
  }

  bool ForgetMember(const std::string& folded) override {
    SettleGroup();
    sqlite3_stmt* s = MemberStatement(forgetMember_, "DELETE FROM member WHERE folded = ?1");
    if (s == nullptr) return false;
    BindText(s, 1, folded);
    return Done(s);
  }

  std::vector<KeptMember> Members() override {
    std::vector<KeptMember> members;
    sqlite3_stmt* s =
        MemberStatement(members_, "SELECT folded, name, moderator, hash FROM member ORDER BY name");
    if (s == nullptr) return members;
    problem_.clear();
    int code = SQLITE_ROW;
    while ((code = sqlite3_step(s)) == SQLITE_ROW) {
      members.push_back({ColumnText(s, 0), ColumnText(s, 1), sqlite3_column_int(s, 2) != 0,
                         ColumnText(s, 3)});
    }
    Note(code);
    sqlite3_reset(s);
    return members;
  }

  bool KeepParticipant(const KeptParticipant& participant) override {
    SettleGroup();
    sqlite3_stmt* s = keepParticipant_->Fresh();
    BindText(s, 1, participant.Forum);
    sqlite3_bind_int(s, 2, participant.Slot);
    BindText(s, 3, participant.Name);
    BindText(s, 4, participant.NameText);
    BindText(s, 5, participant.Id);
    BindText(s, 6, participant.ListenId);
    BindText(s, 7, participant.Address);
    BindText(s, 8, participant.SexAge);
    BindText(s, 9, participant.UserAgent);
    sqlite3_bind_int64(s, 10, participant.Entry);
    sqlite3_bind_int64(s, 11, participant.LastActivity);
    return Done(s);
  }

  bool ForgetParticipant(const std::string& forum, int slot) override {
    SettleGroup();
    sqlite3_stmt* s = forgetParticipant_->Fresh();
    BindText(s, 1, forum);
    sqlite3_bind_int(s, 2, slot);
    return Done(s);
  }

  bool KeepActivity(const std::vector<KeptParticipant>& participants) override {
    SettleGroup();
    if (participants.empty()) return true;
    // One commit for the whole tick, however many participants it names.
    if (Run("BEGIN") != SQLITE_OK) return false;
    for (const KeptParticipant& participant : participants) {
      sqlite3_stmt* s = keepActivity_->Fresh();
      BindText(s, 1, participant.Forum);
      sqlite3_bind_int(s, 2, participant.Slot);
      BindText(s, 3, participant.Id);
      sqlite3_bind_int64(s, 4, participant.LastActivity);
      if (!Done(s)) return RollBack();
    }
    return Run("COMMIT") == SQLITE_OK || RollBack();
  }

  std::int64_t Trim(const std::string& forum, std::int64_t limit, std::int64_t most) override {
    sqlite3_stmt* s = trim_->Fresh();
    BindText(s, 1, forum);
    sqlite3_bind_int64(s, 2, limit);
    sqlite3_bind_int64(s, 3, most);
    if (!Done(s)) return -1;
    return sqlite3_changes64(db_);
  }

  void Checkpoint() override {
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }

  bool Backup(const std::string& path) override {
    SettleGroup();
    if (Exists(path)) {
      problem_ = path + " exists already";
      return false;
    }
    sqlite3* copy = nullptr;
    int code = sqlite3_open_v2(path.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (code == SQLITE_OK) {
      sqlite3_backup* backup = sqlite3_backup_init(copy, "main", db_, "main");
      if (backup == nullptr) {
        code = sqlite3_errcode(copy);
      } else {
        sqlite3_backup_step(backup, -1);
        code = sqlite3_backup_finish(backup);
      }
    }
    if (code != SQLITE_OK) problem_ = copy ? sqlite3_errmsg(copy) : sqlite3_errstr(code);
    sqlite3_close(copy);
    if (code != SQLITE_OK) std::remove(path.c_str());
    return code == SQLITE_OK;
  }

  std::vector<StoredMessage> Newest(const std::string& forum, int count) override {
    sqlite3_stmt* s = newest_->Fresh();
    BindText(s, 1, forum);
    sqlite3_bind_int(s, 2, count);
    std::vector<StoredMessage> messages = ReadAll(s);
    return {messages.rbegin(), messages.rend()};
  }

  std::vector<StoredMessage> After(const std::string& forum, std::int32_t after) override {
    sqlite3_stmt* s = after_->Fresh();
    BindText(s, 1, forum);
    sqlite3_bind_int(s, 2, after);
    return ReadAll(s);
  }

  std::vector<KeptParticipant> Participants() override {
    sqlite3_stmt* s = participants_->Fresh();
    std::vector<KeptParticipant> participants;
    problem_.clear();
    int code = SQLITE_ROW;
    while ((code = sqlite3_step(s)) == SQLITE_ROW) participants.push_back(ReadParticipant(s));
    Note(code);
    sqlite3_reset(s);
    return participants;
  }

  std::vector<std::pair<std::string, bool>> Bans() override {
    sqlite3_stmt* s = bans_->Fresh();
    std::vector<std::pair<std::string, bool>> bans;
    problem_.clear();
    int code = SQLITE_ROW;
    while ((code = sqlite3_step(s)) == SQLITE_ROW) {
      bans.emplace_back(ColumnText(s, 0), sqlite3_column_int(s, 1) != 0);
    }
    Note(code);
    return bans;
  }

  std::string Problem() const override { return problem_; }

 private:
  int Run(const char* sql) {
    char* error = nullptr;
    const int code = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
    if (code != SQLITE_OK) problem_ = error ? error : sqlite3_errstr(code);
    sqlite3_free(error);
    return code == SQLITE_OK ? code : sqlite3_extended_errcode(db_);
  }

  // Ends the open transaction without its changes (some errors end it
  // themselves); false, for the caller to return, with Problem() still
  // saying what went wrong first.
  bool RollBack() {
    if (sqlite3_get_autocommit(db_) != 0) return false;
    const std::string problem = problem_;
    Run("ROLLBACK");
    problem_ = problem;
    return false;
  }

  // Brings a file of an earlier format (0: a new file) up to this one, all
  // steps in one transaction: a crash or a failure halfway leaves the file
  // as it was, for the next start to try again.
  int Upgrade(int version) {
    std::string steps = "BEGIN IMMEDIATE;";
    for (int step = std::max(version, 0); step < FormatVersion; ++step) steps += FormatSteps[step];
    steps += "PRAGMA user_version=" + std::to_string(FormatVersion) + ";COMMIT;";
    const int code = Run(steps.c_str());
    if (code == SQLITE_OK) return code;
    RollBack();
    problem_ = "could not be brought up to this version's format: " + problem_;
    return code;
  }

  int ReadVersion(int& version) {
    sqlite3_stmt* s = nullptr;
    int code = sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &s, nullptr);
    if (code == SQLITE_OK) {
      code = sqlite3_step(s);
      if (code == SQLITE_ROW) version = sqlite3_column_int(s, 0);
      code = code == SQLITE_ROW || code == SQLITE_DONE ? SQLITE_OK : sqlite3_extended_errcode(db_);
    }
    sqlite3_finalize(s);
    if (code != SQLITE_OK) problem_ = sqlite3_errmsg(db_);
    return code;
  }

  // Reads every page of the file's structure once: a damaged file is found
  // at start, not by a visitor's post.
  int QuickCheck() {
    sqlite3_stmt* s = nullptr;
    int code = sqlite3_prepare_v2(db_, "PRAGMA quick_check(1)", -1, &s, nullptr);
    if (code == SQLITE_OK) {
      code = sqlite3_step(s);
      if (code == SQLITE_ROW) {
        const std::string answer = ColumnText(s, 0);
        code = answer == "ok" ? SQLITE_OK : SQLITE_CORRUPT;
        if (code != SQLITE_OK) problem_ = answer;
      } else {
        code = sqlite3_extended_errcode(db_);
        problem_ = sqlite3_errmsg(db_);
      }
    } else {
      problem_ = sqlite3_errmsg(db_);
      code = sqlite3_extended_errcode(db_);
    }
    sqlite3_finalize(s);
    return code;
  }

  int PrepareStatements() {
    const std::string columns = Columns;
    const struct {
      std::unique_ptr<Statement>& statement;
      std::string sql;
    } all[] = {
        {keep_,
         "INSERT INTO message (forum, seq, " + columns +
             ") VALUES (?1, coalesce((SELECT max(seq) FROM message WHERE forum = ?1), 0) + 1,"
             " ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"},
        {erase_,
         "UPDATE message SET display = '', text = '', xprivate = '', url = '', author = '',"
         " recipient = '', author_id = '', private_to = '', removed = 1 WHERE forum = ?1 AND seq ="
         " (SELECT max(seq) FROM message WHERE forum = ?1 AND number = ?2)"},
        {ban_, "INSERT OR REPLACE INTO ban (address, banned) VALUES (?1, ?2)"},
        {trim_,
         "DELETE FROM message WHERE forum = ?1 AND seq <= min("
         " (SELECT max(seq) FROM message WHERE forum = ?1) - ?2,"
         " (SELECT min(seq) FROM message WHERE forum = ?1) + ?3 - 1)"},
        {newest_, "SELECT " + columns + " FROM message WHERE forum = ?1 ORDER BY seq DESC LIMIT ?2"},
        {after_, "SELECT " + columns +
                     " FROM message WHERE forum = ?1 AND number > ?2 AND removed = 0 ORDER BY seq"},
        {bans_, "SELECT address, banned FROM ban ORDER BY rowid"},
        {before_, "SELECT " + columns +
                      " FROM message WHERE forum = ?1 AND removed = 0 AND seq < coalesce("
                      " (SELECT max(seq) FROM message WHERE forum = ?1 AND number = ?2),"
                      " (SELECT max(seq) + 1 FROM message WHERE forum = ?1)) ORDER BY seq DESC LIMIT ?3"},
        {keepParticipant_, "INSERT OR REPLACE INTO participant (" + std::string(ParticipantColumns) +
                               ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"},
        {forgetParticipant_, "DELETE FROM participant WHERE forum = ?1 AND slot = ?2"},
        // Only the participant the tick read: never one that took the slot since.
        {keepActivity_,
         "UPDATE participant SET last_activity = ?4 WHERE forum = ?1 AND slot = ?2 AND id = ?3"},
        {participants_,
         "SELECT " + std::string(ParticipantColumns) + " FROM participant ORDER BY forum, slot"},
    };
    for (const auto& one : all) {
      one.statement = std::make_unique<Statement>();
      if (one.statement->Prepare(db_, one.sql.c_str()) != SQLITE_OK) {
        problem_ = sqlite3_errmsg(db_);
        return sqlite3_extended_errcode(db_);
      }
    }
    return SQLITE_OK;
  }

  // A member statement, the table made and the statement prepared the first
  // time; nullptr, with the problem noted, when the file cannot have them.
  sqlite3_stmt* MemberStatement(std::unique_ptr<Statement>& statement, const char* sql) {
    if (!statement) {
      if (Run(MemberTable) != SQLITE_OK) return nullptr;
      auto prepared = std::make_unique<Statement>();
      if (prepared->Prepare(db_, sql) != SQLITE_OK) {
        problem_ = sqlite3_errmsg(db_);
        return nullptr;
      }
      statement = std::move(prepared);
    }
    return statement->Fresh();
  }

  bool Done(sqlite3_stmt* statement) {
    const int code = sqlite3_step(statement);
    sqlite3_reset(statement);
    return Note(code);
  }

  bool Note(int code) {
    if (code == SQLITE_DONE || code == SQLITE_OK) return true;
    problem_ = sqlite3_errmsg(db_);
    return false;
  }

  std::vector<StoredMessage> ReadAll(sqlite3_stmt* statement) {
    std::vector<StoredMessage> messages;
    problem_.clear();
    int code = SQLITE_ROW;
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) messages.push_back(ReadMessage(statement));
    Note(code);
    sqlite3_reset(statement);
    return messages;
  }

  sqlite3* db_;
  std::string problem_;
  // The messages written into the open group, and those of groups lost
  // since the last EndGroup, by forum name and number.
  std::vector<std::pair<std::string, std::int32_t>> group_, lost_;
  std::unique_ptr<Statement> keep_, erase_, ban_, trim_, newest_, after_, bans_, before_;
  std::unique_ptr<Statement> keepMember_, forgetMember_, members_;
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::unique_ptr<Statement> keepParticipant_, forgetParticipant_, keepActivity_, participants_;
};

struct Attempt {
  std::unique_ptr<HistoryStore> store;
  bool damaged = false;
  bool held = false;  // another process holds the file's lock
  std::string problem;
};

bool IsHeld(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

Attempt TryOpen(const std::string& path) {
  Attempt attempt;
  sqlite3* db = nullptr;
  const int code =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (code != SQLITE_OK) {
    attempt.problem = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    attempt.damaged = IsDamage(code);
    sqlite3_close(db);
    return attempt;
  }
  sqlite3_extended_result_codes(db, 1);
  auto store = std::make_unique<SqliteHistory>(db);
  const int prepared = store->Prepare();
  if (prepared != SQLITE_OK) {
    attempt.problem = store->Problem();
    attempt.damaged = IsDamage(prepared);
    attempt.held = IsHeld(prepared);
    return attempt;
  }
  store->NoteIdentity(path);
  attempt.store = std::move(store);
  return attempt;
}

// "20261217-091507" for the moment 2026-12-17 09:15:07, local time.
std::string MomentSuffix(DateTime now) {
  std::string suffix;
  for (const char c : NowText(now).substr(0, 19)) {
    if (c >= '0' && c <= '9') suffix.push_back(c);
    if (c == ' ') suffix.push_back('-');
  }
  return suffix;
}

// The file and its companions (log, shared memory) under the new name.
bool MoveAside(const std::string& path, const std::string& aside, std::string& problem) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string from = path + suffix;
    if (!Exists(from)) continue;
    if (std::rename(from.c_str(), (aside + suffix).c_str()) != 0) {
      problem = std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<HistoryStore> OpenSqliteHistory(const std::string& path, DateTime now,
                                                std::string& report) {
  Attempt first = TryOpen(path);
  if (first.store) return std::move(first.store);
  const std::string where = "The history file " + path;
  // Two servers on one file would each keep half of the messages: the
  // second stops at start, as it does for a port that is taken.
  if (first.held) {
    throw Failure(where + " is in use by another server (" + first.problem +
                  "); stop that server first, or give this one a HistoryFile of its own.");
  }
  if (!first.damaged || !Exists(path)) {
    report = where + " cannot be used (" + first.problem + "); messages are kept in memory only.";
    return nullptr;
  }
  const std::string aside = path + "." + MomentSuffix(now);
  std::string problem;
  if (Exists(aside) || !MoveAside(path, aside, problem)) {
    report = where + " is damaged (" + first.problem + ") and could not be moved aside" +
             (problem.empty() ? "" : " (" + problem + ")") + "; messages are kept in memory only.";
    return nullptr;
  }
  report = where + " was damaged (" + first.problem + "); it was moved to " + aside +
           " and a new history started.";
  Attempt second = TryOpen(path);
  if (!second.store) report += " The new file cannot be used either (" + second.problem + ").";
  return std::move(second.store);
}

}  // namespace gabbleton
