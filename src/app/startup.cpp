#include "app/startup.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/connections.h"
#include "common/daemon_log.h"
#include "common/trim.h"
#include "config/settings_file.h"
#include "config/templates.h"
#include "conversation/conversation_settings.h"
#include "conversation/listeners.h"
#include "conversation/sessions.h"
#include "forum/flood_control.h"
#include "forum/participants.h"
#include "history/history.h"
#include "net/address_text.h"
#include "net/memory_return.h"
#include "stats/activity_log.h"
#include "stats/metrics.h"
#include "stats/statistics.h"

namespace gabbleton {

namespace {

// A large page is built in one buffer that is freed once sent. Left to its
// defaults the allocator maps each such buffer afresh and gives it back when
// it is freed, so every large page pays again for zeroed pages and their
// faults; keep freed memory for the next page instead (a restart still hands
// it back, below).
void KeepFreedMemoryForReuse() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

}  // namespace

void StartUp(Server& server) {
  KeepFreedMemoryForReuse();
  ServerSettings& settings = server.settings;
  settings.ForumsList.assign(1, "Main Forum");
  settings.LocalServerName = server.sockets.LocalHostName();
  // The loading's warnings go out one line each, at the priority of a warning.
  std::ostringstream warnings;
  LoadSettings(settings, server.panel, warnings);
  std::istringstream lines(warnings.str());
  for (std::string line; std::getline(lines, line);) LogWarning(line);
  OpenHistory(server);
  InitializeServer(server);
  // Serving slots 1..100 need no set-up of their own: accepted connections
  // share the listener's port.
  server.sockets.SetLocalPort(ListeningPort(settings.PortNumber));
  if (!TrimSpaces(settings.ListenAddress).empty()) {
    server.sockets.SetLocalAddresses(ListenAddresses(settings.ListenAddress));
  }
  server.sockets.Listen();
}

namespace {

// An address as it is written with a port: "127.0.0.1:8001", "[::1]:8001".
std::string AddressWithPort(const std::string& address, int port) {
  const std::string host = address.find(':') == std::string::npos ? address : "[" + address + "]";
  return host + ":" + std::to_string(port);
}

}  // namespace

std::string ServingText(const ServerSettings& settings, const std::string& frontEnd,
                        const std::string& settingsPath) {
  const int port = ListeningPort(settings.PortNumber);
  std::vector<std::string> addresses = {"0.0.0.0"};  // what the listener binds when none is named
  if (!TrimSpaces(settings.ListenAddress).empty()) addresses = ListenAddresses(settings.ListenAddress);
  std::string text = std::string("gabbleton ") + ServerVersionText + ": serving on port " +
                     std::to_string(port) + " at ";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) text.append(i + 1 == addresses.size() ? " and " : ", ");
    text.append(AddressWithPort(addresses[i], port));
  }
  if (!frontEnd.empty()) text.append(" (").append(frontEnd).append(")");
  const std::string_view metrics = TrimSpaces(settings.MetricsAddress);
  const std::string_view history = TrimSpaces(settings.HistoryFile);
  text.append(metrics.empty() ? std::string("; no metrics listener") : "; metrics on " + std::string(metrics));
  text.append(history.empty() ? std::string("; no history file") : "; history " + std::string(history));
  text.append("; settings ").append(settingsPath);
  return text;
}

namespace {

void ShapeConnectionSlots(ServerState& state) {
  state.ConnectTime.fill(ZeroDateTime);
  for (std::string& buffer : state.RequestBuffer) buffer.clear();
}

// Every forum id gets exactly one message: number 1, "Administrator",
// "Welcome !". Positions beyond the stored messages take no memory.
void ShapeMessageStore(ServerState& state, int capacity, DateTime now) {
  state.MessageCapacity = capacity;
  state.ForumMessages.assign(StoreForums, ForumMessageList{});
  for (ForumMessageList& messages : state.ForumMessages) {
    messages.push_back(StoredMessage{1, "Administrator", "Welcome !", "", ""});
    messages.back().Posted = now;
  }
}

void ShapeParticipantRegistry(ServerState& state) {
  state.ForumParticipants.assign(StoreForums, ForumRegistry{});
}

}  // namespace

void StartForumAfresh(Server& server, int forum, const std::string& before, DateTime now) {
  ServerState& state = server.state;
  const auto position = static_cast<std::size_t>(forum);
  // Its participants belonged to the forum that was here: their pages are
  // told, and the history file forgets them under that forum's name.
  ForumRegistry& registry = state.ForumParticipants[position];
  for (std::size_t slot = 1; slot < registry.Slots.size(); ++slot) {
    if (registry.Slots[slot].NameText.empty()) continue;
    TellSessionEnded(server, forum, static_cast<int>(slot), SessionEnd::Kicked);
    ForgetKeptParticipantOf(server, before, static_cast<int>(slot));
  }
  registry = ForumRegistry{};
  ForumMessageList& messages = state.ForumMessages[position];
  messages.assign(1, StoredMessage{1, "Administrator", "Welcome !", "", ""});
  messages.back().Posted = now;
  LoadForumHistory(server, forum);
}

namespace {

// Conversation mode's restart keeps each forum's messages, participants and
// streams, so no open page is logged out or cut off. A forum whose position
// now holds another name (the list was edited) starts afresh there: its
// messages from the history file, its participants and streams ended.
void KeepConversationStores(Server& server, DateTime now) {
  ServerState& state = server.state;
  const std::vector<std::string>& names = server.settings.ForumsList;
  state.MessageCapacity = StoreCapacity(server.settings);
  for (std::size_t forum = 0; forum < StoreForums; ++forum) {
    const std::string name = forum < names.size() ? names[forum] : std::string();
    const std::string before =
        forum < state.StoredForumNames.size() ? state.StoredForumNames[forum] : std::string();
    ForumMessageList& messages = state.ForumMessages[forum];
    if (name == before) {
      while (messages.size() > static_cast<std::size_t>(state.MessageCapacity)) messages.pop_front();
      continue;
    }
    StartForumAfresh(server, static_cast<int>(forum), before, now);
  }
  double visitors = 0;
  for (const ForumRegistry& registry : state.ForumParticipants) visitors += registry.Count;
  state.CurrentVisitors = visitors;
}

// A restart can free a whole store of messages at once. The allocator keeps
// freed pages for reuse, and the new store's first allocations pin the top
// of the heap, so the server would stay at its peak size; hand the free
// pages back to the system.
void ReturnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

void InitializeServer(Server& server) {
  ServerState& state = server.state;
  ServerSettings& settings = server.settings;
  const DateTime now = server.clock.Now();

  state.ServerVersion = ServerVersionText;
  server.panel.SetCaption("Gabbleton v." + state.ServerVersion);
  state.MaxConnections = 100;
  state.MaxForums = 100;
  state.MaxParticipants = 100;

  // The store needs room for the welcome message; a limit typed below 1
  // since loading is taken as the default, as loading does.
  if (settings.MaxMessages < 1) SetMaxMessagesText(settings, "25");
  ShapeConnectionSlots(state);
  state.TotalVisitors = 0;
  state.TotalVisitorSeconds = 0;
  const bool keepSessions = ConversationOn(settings) && !state.StoredForumNames.empty();
  if (keepSessions) {
    KeepConversationStores(server, now);
  } else {
    // Streams of the old participants end with their keys.
    CloseAllListenerStreams(server);
    ShapeMessageStore(state, StoreCapacity(settings), now);
    LoadHistory(server);
    ShapeParticipantRegistry(state);
    if (ConversationOn(settings)) LoadParticipants(server);  // kept in the history file
  }
  state.StoredForumNames = settings.ForumsList;
  LoadTemplates(state, settings);

  state.HttpHeaderPrefix = BuildHttpHeaderPrefix(now, settings.GMTAdjust, settings.Charset,
                                                 ConversationOn(settings));
  KeepProgramCounts(server, now);  // the metrics count over the program's life
  state.TotalConnections = 0;
  state.ServerStart = now;
  state.IntervalStart = now;
  server.panel.SetServerUpLabel("Server running since " +
                                DateText(state.ServerStart, "mmmm dd, yyyy hh:nn:ss"));
  if (!keepSessions) {
    double visitors = 0;
    for (const ForumRegistry& registry : state.ForumParticipants) visitors += registry.Count;
    state.CurrentVisitors = visitors;  // participants kept in the history file, or none
  }
  ReturnFreedMemory();
}

std::string BuildHttpHeaderPrefix(DateTime initialized, const std::string& gmtAdjust,
                                  const std::string& charset, bool conversation) {
  std::string prefix;
  prefix.append("HTTP/1.0 200 OK").append(CrLf);
  prefix.append("Date: ")
      .append(DateText(initialized, "ddd dd mmm yyyy hh:nn:ss"))
      .append(" GMT ")
      .append(gmtAdjust)
      .append(CrLf);
  prefix.append("Server: Gabbleton v.").append(ServerVersionText).append(CrLf);
  prefix.append("Content-Type: text/html");
  // Pages, notices and the statistics page all go out with this prefix, so
  // a charset set here is declared for every answer.
  if (!TrimSpaces(charset).empty()) prefix.append("; charset=").append(TrimSpaces(charset));
  prefix.append(CrLf);
  prefix.append("Pragma: no-cache").append(CrLf);
  // Conversation pages take what visitors type and are framed by their own
  // site only: no guessing a type from a body, no page address handed to
  // another site, no framing by one. Every answer is built on this prefix
  // (refusals and streams too), so none goes out without them.
  if (conversation) {
    prefix.append("X-Content-Type-Options: nosniff").append(CrLf);
    prefix.append("Referrer-Policy: same-origin").append(CrLf);
    prefix.append("Content-Security-Policy: frame-ancestors 'self'").append(CrLf);
  }
  return prefix;
}

void HousekeepingTick(Server& server) {
  // A tick never starts inside another.
  if (server.tickRunning) return;
  server.tickRunning = true;
  UpdateStatistics(server);           // also makes a closed listener listen again
  RebuildParticipantsTables(server);  // expires idle participants
  ForgetOldPosts(server);             // flood control's record of addresses
  CheckConnectionTimeouts(server);    // closes stale connections
  KeepListenerStreams(server);        // heartbeats; no streams while shut down
  FollowMovedLogs(server);            // a rotated log starts anew
  ReleaseAbsentParticipants(server);  // closed tabs leave
  ForgetOldEndings(server);           // why sessions ended, kept an hour for their pages
  KeepParticipantsActivity(server);   // the history file's record of who is here
  TrimHistory(server);                // the database's oldest messages, a few at a time
  GiveBackFreedMemory();              // what a mass cut of streams freed goes back to the system
  server.tickRunning = false;
}

}  // namespace gabbleton
