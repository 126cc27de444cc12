#include "forum/moderation.h"

#include <string>

#include "conversation/listeners.h"  // upward: a removed message is taken off the live streams
#include "conversation/people_list.h"  // upward: a kick changes the people the streams show
#include "conversation/sessions.h"  // upward: a kicked participant is told the session ended
#include "forum/participants.h"
#include "history/history.h"
#include "server/bans.h"
#include "stats/activity_log.h"

namespace gabbleton {

namespace {

bool IsStoreForum(const ServerState& state, int forum) {
  return forum >= 0 && forum < StoreForums &&
         static_cast<std::size_t>(forum) < state.ForumMessages.size() &&
         static_cast<std::size_t>(forum) < state.ForumParticipants.size();
}

}  // namespace

ModerationResult DeleteForumMessage(Server& server, int forum, std::int32_t Number) {
  if (!IsStoreForum(server.state, forum)) return ModerationResult::NoSuchForum;
  for (StoredMessage& message : server.state.ForumMessages[static_cast<std::size_t>(forum)]) {
    if (message.Number != Number || message.Removed) continue;
    // Only the number stays: the spam itself leaves the memory.
    message = StoredMessage{message.Number, "", "", "", "", false, true};
    EraseKeptMessage(server, forum, Number);
    // Pages open in conversation mode lose the row at once.
    PublishRemoval(server, static_cast<std::int16_t>(forum), Number);
    return ModerationResult::Done;
  }
  return ModerationResult::NoSuchMessage;
}

ModerationResult KickParticipant(Server& server, int forum, int slot) {
  return RemoveParticipant(server, forum, slot, SessionEnd::Kicked);
}

ModerationResult RemoveParticipant(Server& server, int forum, int slot, SessionEnd why,
                                   std::int64_t awaySeconds) {
  ServerState& state = server.state;
  if (!IsStoreForum(state, forum)) return ModerationResult::NoSuchForum;
  ForumRegistry& registry = state.ForumParticipants[static_cast<std::size_t>(forum)];
  if (slot < 1 || !HasSlot(registry, slot)) return ModerationResult::NoSuchParticipant;
  Participant& participant = registry.Slots[static_cast<std::size_t>(slot)];
  if (participant.NameText.empty()) return ModerationResult::NoSuchParticipant;

  const auto id = static_cast<std::int16_t>(forum);
  const DateTime now = server.clock.Now();
  const std::int64_t stay = SecondsBetween(participant.Entry, now);
  // The log line reads the slot, so it is written before the slot is cleared.
  // Its stay takes off the idle time an expiry waited for; a kick waited for
  // none, so the entry is moved back by that much first.
  if (server.settings.LogSetting != 2) {
    participant.Entry -= server.settings.IdleLimit;
    const std::string nameText = participant.NameText;
    ProcessLog(server, id, nameText, 0, UsersLog, static_cast<std::int16_t>(slot));
  }
  // Its key ends with the slot: so do its streams, each told why.
  TellSessionEnded(server, forum, slot, why, awaySeconds);
  ForgetKeptParticipant(server, forum, slot);
  state.TotalVisitorSeconds += static_cast<double>(stay);
  state.CurrentVisitors -= 1;
  registry.Count -= 1;
  participant = Participant{};
  participant.Kicked = true;
  registry.Table = BuildParticipantsTable(server, id);
  PublishPeopleChanges(server, id);
  return ModerationResult::Done;
}

void RemoveBannedParticipants(Server& server) {
  if (server.settings.Banned.empty()) return;
  ServerState& state = server.state;
  for (std::size_t forum = 0; forum < state.ForumParticipants.size(); ++forum) {
    const ForumRegistry& registry = state.ForumParticipants[forum];
    for (std::size_t slot = 1; slot < registry.Slots.size(); ++slot) {
      const Participant& p = registry.Slots[slot];
      if (p.NameText.empty() || !IsBanned(server.settings, p.Address)) continue;
      RemoveParticipant(server, static_cast<int>(forum), static_cast<int>(slot),
                        SessionEnd::Banned);
    }
  }
}

const char* ModerationText(ModerationResult result) {
  switch (result) {
    case ModerationResult::Done: return "done";
    case ModerationResult::NoSuchForum: return "no such forum";
    case ModerationResult::NoSuchMessage: return "no such message in the forum";
    case ModerationResult::NoSuchParticipant: return "no participant in that slot";
  }
  return "";
}

}  // namespace gabbleton
