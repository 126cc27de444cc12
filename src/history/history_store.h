// The database a forum's messages are kept in when HistoryFile is set. The
// core sees it through this interface only, so it stays free of SQLite and
// the unit tests can give it a fake.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/text_forms.h"
#include "server/state.h"

namespace gabbleton {

// A conversation-mode participant as the history file keeps it, so that a
// crash or an upgrade logs nobody out: the digests of its keys, never a key.
struct KeptParticipant {
  std::string Forum;  // the forum's name
  int Slot = 0;
  std::string Name;      // as entered
  std::string NameText;  // name, " [", address, "]", as the registry holds it
  std::string Id;        // KeyDigest of the session key
  std::string ListenId;  // KeyDigest of the stream key
  std::string Address;
  std::string SexAge;
  std::string UserAgent;
  DateTime Entry = ZeroDateTime;
  DateTime LastActivity = ZeroDateTime;
};

// Messages belong to a forum by its name, never by its position in the list,
// so deleting or reordering forums leaves each history with its forum.
class HistoryStore {
 public:
  virtual ~HistoryStore() = default;

  // Writes. Each is committed when it returns true; false when the database
  // did not take it (Problem() says why).
  virtual bool Keep(const std::string& forum, const StoredMessage& message) = 0;
  // Writes a message into the group of this turn of the loop: the posts of
  // one turn share one commit, made by EndGroup or, sooner, by any other
  // write. False when the database did not take it (nor, then, the rest of
  // its group: EndGroup names them).
  virtual bool KeepInGroup(const std::string& forum, const StoredMessage& message) {
    return Keep(forum, message);
  }
  // Commits the group; gives every message written into a group since the
  // last call that is not kept (each forum's name and number): a commit that
  // fails loses its whole group.
  virtual std::vector<std::pair<std::string, std::int32_t>> EndGroup() { return {}; }
  // Erases a message's text and author; its numbered place stays, so that no
  // later message is given its number again.
  virtual bool Erase(const std::string& forum, std::int32_t number) = 0;
  // The operator's latest word on an address: banned or not.
  virtual bool KeepBan(const std::string& address, bool banned) = 0;
  // A participant entered (or its record changed): kept under (Forum, Slot),
  // replacing what was there.
  virtual bool KeepParticipant(const KeptParticipant& participant) = 0;
  // Its session ended.
  virtual bool ForgetParticipant(const std::string& forum, int slot) = 0;
  // The last activity of several participants, in one transaction.
  virtual bool KeepActivity(const std::vector<KeptParticipant>& participants) = 0;
  // Takes out the forum's oldest messages beyond `limit`, at most `most` of
  // them at once; how many went, or -1 when the database refused.
  virtual std::int64_t Trim(const std::string& forum, std::int64_t limit, std::int64_t most) = 0;
  // Moves what recent writes left in the write-ahead log into the file.
  virtual void Checkpoint() = 0;
  // Copies the whole database, consistent, to a new file at `path`.
  virtual bool Backup(const std::string& path) = 0;

  // Reads, oldest first; a read that fails gives what it had and sets Problem().
  // The forum's newest `count` messages (erased places included, marked Removed).
  virtual std::vector<StoredMessage> Newest(const std::string& forum, int count) = 0;
  // Every message numbered above `after` that is not erased.
  virtual std::vector<StoredMessage> After(const std::string& forum, std::int32_t after) = 0;
  // Every participant kept, by forum name and slot.
  virtual std::vector<KeptParticipant> Participants() = 0;
  // Every address the operator banned (true) or unbanned (false).
  virtual std::vector<std::pair<std::string, bool>> Bans() = 0;

  // The forum's messages before the one numbered `before` (all of the
  // newest when no message has that number), the newest `count` of them,
  // erased ones left out.
  virtual std::vector<StoredMessage> Before(const std::string& forum, std::int32_t before,
                                            int count) = 0;
  // Whether the file at the path is still the one opened: false once it has
  // been removed or replaced.
  virtual bool StillAtItsPath() = 0;

  virtual std::string Problem() const = 0;
};

// Opens (creating it when missing) the database at `path`. One that is
// damaged or cannot be opened is renamed aside first, never overwritten.
// Returns nullptr when no database can be had at the path; `report` then
// holds, or after a rename holds, one line for the operator. Throws Failure
// when another process holds the file.
using HistoryOpener = std::unique_ptr<HistoryStore> (*)(const std::string& path, DateTime now,
                                                        std::string& report);

// What a loaded private message of an older file carries in place of its
// recipient's id: that file kept none, so the message is shown to no reader.
inline constexpr const char* KeptPrivateMark = "-";

}  // namespace gabbleton
