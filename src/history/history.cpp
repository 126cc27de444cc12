#include "history/history.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "common/trim.h"
#include "forum/message_store.h"
#include "server/banned.h"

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
                               " history writes failed since start. Pages are served from memory.",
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
  ServerState& state = server.state;
  const int forums = std::min<int>(static_cast<int>(server.settings.ForumsList.size()), StoreForums);
  for (int forum = 0; forum < forums; ++forum) {
    ForumMessageList& messages = state.ForumMessages[static_cast<std::size_t>(forum)];
    std::vector<StoredMessage> kept =
        server.history->Newest(KeptName(server, forum), state.MessageCapacity);
    if (kept.empty()) {
      // Only the welcome message is there: it is the forum's first kept one.
      KeepNewestMessage(server, static_cast<std::int16_t>(forum));
      continue;
    }
    messages.clear();
    for (StoredMessage& message : kept) {
      message.ShownText = ShownTextFor(message.Text, message.FromOperator);
      messages.push_back(std::move(message));
    }
  }
}

void KeepNewestMessage(Server& server, std::int16_t forum) {
  if (!server.history) return;
  const std::string name = KeptName(server, forum);
  const ForumMessageList& messages = server.state.ForumMessages[static_cast<std::size_t>(forum)];
  if (name.empty() || messages.empty()) return;
  Check(server, server.history->Keep(name, messages.back()));
}

void EraseKeptMessage(Server& server, int forum, std::int32_t number) {
  if (!server.history) return;
  const std::string name = KeptName(server, forum);
  if (!name.empty()) Check(server, server.history->Erase(name, number));
}

void KeepBanChange(Server& server, const std::string& address, bool banned) {
  if (server.history) Check(server, server.history->KeepBan(address, banned));
}

void TrimHistory(Server& server) {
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
