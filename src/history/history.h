// Keeping each forum's messages in the history database (HistoryFile): one
// call each from start-up, initialization, the message store, moderation,
// the ban commands and the tick. Without HistoryFile every call does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/server.h"

namespace gabbleton {

// Opens the settings' HistoryFile, if one is named and none is open yet,
// and applies the bans kept in it. Run once the settings file is read.
void OpenHistory(Server& server);

// Fills each listed forum's store with its newest kept messages, and keeps
// the welcome message of a forum that has none. Run right after the stores
// are shaped anew.
void LoadHistory(Server& server);
// The same for one forum, whose position now holds another name.
void LoadForumHistory(Server& server, int forum);

// Keeps the forum's newest stored message. Run before the page that shows it
// is sent. A write that fails is counted and told, and the message leaves the
// store again (false): a post is never shown as stored when it is not.
bool KeepNewestMessage(Server& server, std::int16_t forum);

// The same for a participant's post answered on connection `slot`: the
// posts of one turn of the loop share one commit, made as the turn ends
// (TurnEnding) and before any answer made in that turn goes out. When that
// commit fails, the turn's answers are withheld, the message leaves the
// store, and `refused` answers the poster instead (others of the turn are
// asked to load the page again). False when the message was refused at once.
bool KeepNewestMessageInTurn(Server& server, std::int16_t forum, int slot,
                             std::function<void()> refused);

// As the turn ends: commits its posts, counts those kept, and gives those
// that were not, each already taken out of its forum's store.
std::vector<TurnKeep> CommitTurnKeeps(Server& server);

// The messages before the one numbered `before` that the forum's history
// keeps, OlderPageRows at most, oldest first; none without a history file,
// nothing at all when the file could not be read.
inline constexpr std::size_t OlderPageRows = 50;
std::optional<std::vector<StoredMessage>> OlderPage(Server& server, int forum, std::int32_t before);

// What the poster's page says of a post the history file did not take.
inline constexpr const char* HistoryRefusalText =
    "Your message was not stored: the history file cannot be written just now. "
    "Please send it again in a moment.";

// From the tick: a history file removed or replaced while the server runs is
// told once and made again at its path with what the server holds; while it
// cannot be, posts are refused.
void KeepHistoryInPlace(Server& server);

// The operator's erasing of a message, and a ban or unban.
void EraseKeptMessage(Server& server, int forum, std::int32_t number);
void KeepBanChange(Server& server, const std::string& address, bool banned);

// Conversation mode's participants, so that a crash or an upgrade logs
// nobody out: kept when one enters, forgotten when its session ends, their
// last activity written from the tick (one transaction for all that
// changed), and loaded into the registry at start-up, by forum name.
void KeepParticipantEntry(Server& server, int forum, int slot);
void ForgetKeptParticipant(Server& server, int forum, int slot);
// The same by the forum's name, for a position whose name has changed.
void ForgetKeptParticipantOf(Server& server, const std::string& forumName, int slot);
void KeepParticipantsActivity(Server& server);
void LoadParticipants(Server& server);

// From the tick: takes out messages beyond HistoryLimit, a bounded number at
// a time, and checkpoints the database's log.
void TrimHistory(Server& server);

// HistoryLimit as a count: 10,000 when unset, 0 for no limit.
std::int64_t HistoryLimitCount(const ServerSettings& settings);

}  // namespace gabbleton
