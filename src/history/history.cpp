#include "history/history.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "common/trim.h"
#include "conversation/conversation_settings.h"  // upward: what is restored depends on conversation mode
#include "forum/message_store.h"  // upward: kept messages are restored into the forum stores
#include "forum/participants.h"  // upward: kept participants are restored into the forum tables
#include "server/bans.h"
#include "stats/metrics.h"

namespace gabbleton {

namespace {

constexpr std::int64_t DefaultHistoryLimit = 10000;

// Rows one tick takes out at most: a lowered limit is worked off over a few
// ticks instead of stalling one.
constexpr std::int64_t TrimmedPerTick = 5000;

// The name a forum's messages are kept under; empty for a forum id beyond
// the list, whose messages live in memory only.
std::string KeptName(const Server& server, int forum) {
  const std::vector<std::string>& forums = server.settings.ForumsList;
  if (forum < 0 || static_cast<std::size_t>(forum) >= forums.size()) return {};
  return forums[static_cast<std::size_t>(forum)];
}

// The name a forum's participants are kept under: its name when it is the
// first listed forum of that name, else empty (two registries of one name
// would write over each other's rows, and start-up loads only the first).
std::string ParticipantsName(const Server& server, int forum) {
  std::string name = KeptName(server, forum);
  if (name.empty() || static_cast<std::size_t>(forum) >= server.state.ForumParticipants.size()) {
    return {};
  }
  const std::vector<std::string>& forums = server.settings.ForumsList;
  if (std::find(forums.begin(), forums.end(), name) != forums.begin() + forum) return {};
  return name;
}

bool IsParticipantSlot(int slot) { return slot >= 1 && slot <= MostConversationParticipants; }

void NoteFailure(Server& server) {
  ServerState& state = server.state;
  ++state.HistoryWritesFailed;
  const DateTime now = server.clock.Now();
  if (state.HistoryFailureReported != ZeroDateTime &&
      SecondsBetween(state.HistoryFailureReported, now) < 60) {
    return;
  }
  state.HistoryFailureReported = now;
  server.panel.ShowMessage("A change could not be written to the history file " +
                               std::string(TrimSpaces(server.settings.HistoryFile)) + " (" +
                               server.history->Problem() + "); " +
                               PlainText(static_cast<double>(state.HistoryWritesFailed)) +
                               " history writes failed since start. Posts are refused until it can be written again.",
                           MessageIcon::Exclamation, "Gabbleton");
}

void Check(Server& server, bool written) {
  if (!written) NoteFailure(server);
}

}  // namespace

std::int64_t HistoryLimitCount(const ServerSettings& settings) {
  if (TrimSpaces(settings.HistoryLimit).empty()) return DefaultHistoryLimit;
  const double value = LeadingNumber(settings.HistoryLimit);
  if (!(value > 0)) return 0;
  return static_cast<std::int64_t>(std::min(std::floor(value), 1e15));
}

void OpenHistory(Server& server) {
  const std::string path(TrimSpaces(server.settings.HistoryFile));
  if (path.empty() || server.history || server.openHistory == nullptr) return;
  std::string report;
  server.history = server.openHistory(path, server.clock.Now(), report);
  if (!report.empty()) server.panel.ShowMessage(report, MessageIcon::Exclamation, "Gabbleton");
  if (!server.history) return;
  // The operator's latest word on each address, over the settings file's list.
  for (const auto& [address, banned] : server.history->Bans()) {
    if (banned) {
      BanAddress(server.settings, address);
    } else {
      UnbanAddress(server.settings, address);
    }
  }
}

void LoadHistory(Server& server) {
  if (!server.history) return;
  const int forums = std::min<int>(static_cast<int>(server.settings.ForumsList.size()), StoreForums);
  for (int forum = 0; forum < forums; ++forum) LoadForumHistory(server, forum);
}

void LoadForumHistory(Server& server, int forum) {
  if (!server.history || KeptName(server, forum).empty()) return;
  ServerState& state = server.state;
  ForumMessageList& messages = state.ForumMessages[static_cast<std::size_t>(forum)];
  std::vector<StoredMessage> kept =
      server.history->Newest(KeptName(server, forum), state.MessageCapacity);
  if (kept.empty()) {
    // Only the welcome message is there: it is the forum's first kept one.
    if (!messages.empty()) Check(server, server.history->Keep(KeptName(server, forum), messages.back()));
    return;
  }
  messages.clear();
  for (StoredMessage& message : kept) {
    message.ShownText = ShownTextFor(message.Text, message.FromOperator);
    messages.push_back(std::move(message));
  }
}

namespace {

bool KeepInHistory(Server& server, std::int16_t forum, bool inGroup = false) {
  if (server.state.HistoryLost) return false;
  if (!server.history) return true;
  const std::string name = KeptName(server, forum);
  ForumMessageList& messages = server.state.ForumMessages[static_cast<std::size_t>(forum)];
  if (name.empty() || messages.empty()) return true;
  const bool kept = inGroup ? server.history->KeepInGroup(name, messages.back())
                            : server.history->Keep(name, messages.back());
  if (!kept) {
    NoteFailure(server);
    // Never shown as stored: the message leaves the store again.
    messages.pop_back();
    return false;
  }
  // The limit holds at any rate of posts: whenever a forum has gone past it
  // by half a percent, its oldest are taken out, a few at a time.
  const std::int64_t limit = HistoryLimitCount(server.settings);
  std::int32_t& since = server.state.KeptSinceTrim[static_cast<std::size_t>(forum)];
  if (limit > 0 && ++since > std::max<std::int64_t>(1, limit / 200)) {
    since = 0;
    if (server.history->Trim(name, limit, std::numeric_limits<std::int64_t>::max()) < 0) {
      NoteFailure(server);
    }
  }
  return true;
}

}  // namespace

bool KeepNewestMessage(Server& server, std::int16_t forum) {
  if (!KeepInHistory(server, forum)) return false;
  CountStoredMessage(server, forum);  // stored for good: the metrics' message rate
  return true;
}

bool KeepNewestMessageInTurn(Server& server, std::int16_t forum, int slot,
                             std::function<void()> refused) {
  // Without a file a post is kept the moment it is stored; where answers
  // cannot be held, each post is committed before its own answer.
  if (!server.history || server.state.HistoryLost || !server.sockets.HoldOutput()) {
    return KeepNewestMessage(server, forum);
  }
  if (!KeepInHistory(server, forum, true)) return false;
  const ForumMessageList& messages = server.state.ForumMessages[static_cast<std::size_t>(forum)];
  if (messages.empty()) return true;
  server.turnKeeps.push_back({forum, messages.back().Number, slot, std::move(refused)});
  return true;
}

std::vector<TurnKeep> CommitTurnKeeps(Server& server) {
  std::vector<TurnKeep> keeps;
  keeps.swap(server.turnKeeps);
  // A store closed while the turn ran committed its group as it closed.
  const std::vector<std::pair<std::string, std::int32_t>> lost =
      server.history ? server.history->EndGroup() : std::vector<std::pair<std::string, std::int32_t>>{};
  std::vector<TurnKeep> refused;
  for (TurnKeep& keep : keeps) {
    if (lost.empty() ||
        std::find(lost.begin(), lost.end(), std::pair{KeptName(server, keep.Forum), keep.Number}) ==
            lost.end()) {
      CountStoredMessage(server, keep.Forum);
      continue;
    }
    // Never shown as stored: the message leaves the store again.
    ForumMessageList& messages = server.state.ForumMessages[static_cast<std::size_t>(keep.Forum)];
    std::erase_if(messages, [&](const StoredMessage& m) { return m.Number == keep.Number; });
    refused.push_back(std::move(keep));
  }
  if (!refused.empty()) NoteFailure(server);
  return refused;
}

std::optional<std::vector<StoredMessage>> OlderPage(Server& server, int forum,
                                                    std::int32_t before) {
  const std::string name = KeptName(server, forum);
  if (!server.history || name.empty()) return std::vector<StoredMessage>{};
  std::vector<StoredMessage> messages =
      server.history->Before(name, before, static_cast<int>(OlderPageRows));
  if (!server.history->Problem().empty()) return std::nullopt;
  for (StoredMessage& message : messages) {
    message.ShownText = ShownTextFor(message.Text, message.FromOperator);
  }
  return messages;
}

void KeepHistoryInPlace(Server& server) {
  if (!server.history && !server.state.HistoryLost) return;
  if (server.history && server.history->StillAtItsPath()) return;
  const std::string path(TrimSpaces(server.settings.HistoryFile));
  if (!server.state.HistoryLost) {
    server.panel.ShowMessage("The history file " + path +
                                 " was removed or replaced while the server ran; it is made "
                                 "again at its path with the messages the server holds.",
                             MessageIcon::Exclamation, "Gabbleton");
  }
  // The file still open holds every message kept so far, and those written
  // since it was removed: copied to the path first, it loses none of them.
  const bool copied = server.history && server.history->Backup(path);
  server.history.reset();
  std::string report;
  try {
    if (server.openHistory != nullptr) server.history = server.openHistory(path, server.clock.Now(), report);
  } catch (const Failure& failure) {
    report = failure.what();
  }
  if (server.history && copied) {
    server.state.HistoryLost = false;
    return;
  }
  if (server.history) {
    // What the server holds goes into the new file: every listed forum's
    // messages, its participants and the bans.
    bool written = true;
    std::unordered_set<std::string> done;
    const int forums = std::min<int>(static_cast<int>(server.settings.ForumsList.size()), StoreForums);
    for (int forum = 0; forum < forums; ++forum) {
      const std::string name = KeptName(server, forum);
      if (!done.insert(name).second) continue;
      for (const StoredMessage& message : server.state.ForumMessages[static_cast<std::size_t>(forum)]) {
        written = server.history->Keep(name, message) && written;
      }
      const std::size_t slots = server.state.ForumParticipants[static_cast<std::size_t>(forum)].Slots.size();
      for (std::size_t slot = 1; slot < slots; ++slot) KeepParticipantEntry(server, forum, static_cast<int>(slot));
    }
    for (const std::string& address : server.settings.Banned) {
      written = server.history->KeepBan(address, true) && written;
    }
    if (written) {
      server.state.HistoryLost = false;
      return;
    }
    report = server.history->Problem();
    server.history.reset();
  }
  // Until a file can be had again, posts are refused rather than kept in
  // memory only; the next tick tries again.
  if (!server.state.HistoryLost) {
    server.panel.ShowMessage("The history file " + path + " cannot be made again (" + report +
                                 "); posts are refused until it can.",
                             MessageIcon::Critical, "Gabbleton");
  }
  server.state.HistoryLost = true;
  ++server.state.HistoryWritesFailed;
}

void EraseKeptMessage(Server& server, int forum, std::int32_t number) {
  if (!server.history) return;
  const std::string name = KeptName(server, forum);
  if (!name.empty()) Check(server, server.history->Erase(name, number));
}

void KeepBanChange(Server& server, const std::string& address, bool banned) {
  if (server.history) Check(server, server.history->KeepBan(address, banned));
}

void KeepParticipantEntry(Server& server, int forum, int slot) {
  if (!server.history || !IsParticipantSlot(slot)) return;
  const std::string name = ParticipantsName(server, forum);
  if (name.empty()) return;
  ForumRegistry& registry = server.state.ForumParticipants[static_cast<std::size_t>(forum)];
  if (!HasSlot(registry, slot)) return;
  Participant& participant = registry.Slots[static_cast<std::size_t>(slot)];
  // Without a key's digest there is nothing a page could prove again.
  if (participant.NameText.empty() || participant.Id.empty()) return;
  KeptParticipant kept;
  kept.Forum = name;
  kept.Slot = slot;
  kept.Name = participant.Name;
  kept.NameText = participant.NameText;
  kept.Id = participant.Id;
  kept.ListenId = participant.ListenId;
  kept.Address = participant.Address;
  kept.SexAge = participant.SexAge;
  kept.UserAgent = participant.UserAgent;
  kept.Entry = participant.Entry;
  kept.LastActivity = participant.LastActivity;
  const bool written = server.history->KeepParticipant(kept);
  if (written) participant.KeptActivity = participant.LastActivity;
  Check(server, written);
}

void ForgetKeptParticipant(Server& server, int forum, int slot) {
  if (!server.history || !IsParticipantSlot(slot)) return;
  const std::string name = ParticipantsName(server, forum);
  if (!name.empty()) Check(server, server.history->ForgetParticipant(name, slot));
}

void ForgetKeptParticipantOf(Server& server, const std::string& forumName, int slot) {
  if (!server.history || !IsParticipantSlot(slot) || forumName.empty()) return;
  Check(server, server.history->ForgetParticipant(forumName, slot));
}

void KeepParticipantsActivity(Server& server) {
  if (!server.history) return;
  std::vector<KeptParticipant> changed;
  std::vector<Participant*> written;
  const int forums = static_cast<int>(server.settings.ForumsList.size());
  for (int forum = 0; forum < forums; ++forum) {
    const std::string name = ParticipantsName(server, forum);
    if (name.empty()) continue;
    ForumRegistry& registry = server.state.ForumParticipants[static_cast<std::size_t>(forum)];
    for (std::size_t slot = 1; slot < registry.Slots.size(); ++slot) {
      Participant& participant = registry.Slots[slot];
      if (participant.NameText.empty() || participant.Id.empty() ||
          participant.LastActivity == participant.KeptActivity) {
        continue;
      }
      KeptParticipant kept;
      kept.Forum = name;
      kept.Slot = static_cast<int>(slot);
      kept.Id = participant.Id;
      kept.LastActivity = participant.LastActivity;
      changed.push_back(std::move(kept));
      written.push_back(&participant);
    }
  }
  if (changed.empty()) return;
  // Not marked as kept when refused: the next tick tries again.
  const bool kept = server.history->KeepActivity(changed);
  if (kept) {
    for (Participant* participant : written) participant->KeptActivity = participant->LastActivity;
  }
  Check(server, kept);
}

void LoadParticipants(Server& server) {
  if (!server.history) return;
  ServerState& state = server.state;
  const std::vector<std::string>& forums = server.settings.ForumsList;
  const DateTime now = server.clock.Now();
  const bool conversation = ConversationOn(server.settings);
  std::vector<std::size_t> filled;
  const std::vector<KeptParticipant> participants = server.history->Participants();
  if (!server.history->Problem().empty()) {
    server.panel.ShowMessage("The participants kept in the history file " +
                                 std::string(TrimSpaces(server.settings.HistoryFile)) +
                                 " could not all be read (" + server.history->Problem() +
                                 "); those not read must enter again.",
                             MessageIcon::Exclamation, "Gabbleton");
  }
  for (const KeptParticipant& kept : participants) {
    const auto listed = std::find(forums.begin(), forums.end(), kept.Forum);
    // Their sessions ended with the server: the forum is gone, or the
    // forum page (which knows no sessions) serves it now.
    if (!conversation || listed == forums.end()) {
      Check(server, server.history->ForgetParticipant(kept.Forum, kept.Slot));
      continue;
    }
    const auto forum = static_cast<std::size_t>(listed - forums.begin());
    if (forum >= state.ForumParticipants.size() || !IsParticipantSlot(kept.Slot) ||
        kept.NameText.empty() || kept.Id.empty()) {
      continue;
    }
    ForumRegistry& registry = state.ForumParticipants[forum];
    // A forum that held more than it holds now keeps those it held.
    if (!HasSlot(registry, kept.Slot)) registry.Slots.resize(static_cast<std::size_t>(kept.Slot) + 1);
    Participant& slot = registry.Slots[static_cast<std::size_t>(kept.Slot)];
    if (!slot.NameText.empty()) continue;  // still held in memory (a Restart)
    slot = Participant{};
    slot.NameText = kept.NameText;
    slot.Name = kept.Name;
    slot.Id = kept.Id;
    slot.ListenId = kept.ListenId;
    slot.Address = kept.Address;
    slot.SexAge = kept.SexAge;
    slot.UserAgent = kept.UserAgent;
    slot.Entry = kept.Entry;
    slot.LastActivity = kept.LastActivity;
    slot.KeptActivity = kept.LastActivity;
    // Its page needs a moment to open its stream again before idleness counts.
    slot.StreamClosed = now;
    // Counted as an entry is.
    registry.Count += 1;
    state.TotalVisitors += 1;
    state.CurrentVisitors += 1;
    if (LeadingNumber(registry.Peak) < registry.Count) registry.Peak = PlainText(registry.Count);
    if (std::find(filled.begin(), filled.end(), forum) == filled.end()) filled.push_back(forum);
  }
  for (const std::size_t forum : filled) {
    state.ForumParticipants[forum].Table = BuildParticipantsTable(server, static_cast<std::int16_t>(forum));
  }
}

void TrimHistory(Server& server) {
  KeepHistoryInPlace(server);
  if (!server.history) return;
  const std::int64_t limit = HistoryLimitCount(server.settings);
  std::int64_t budget = TrimmedPerTick;
  std::unordered_set<std::string> done;  // a name listed twice is one history
  for (const std::string& name : server.settings.ForumsList) {
    if (limit == 0 || budget <= 0) break;
    if (!done.insert(name).second) continue;
    const std::int64_t taken = server.history->Trim(name, limit, budget);
    if (taken < 0) {
      NoteFailure(server);
      break;
    }
    budget -= taken;
  }
  server.history->Checkpoint();
}

}  // namespace gabbleton
