#include "conversation/listeners.h"

#include <algorithm>
#include <iterator>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/text_forms.h"
#include "conversation/conversation_settings.h"
#include "conversation/live_frame.h"
#include "conversation/rows.h"
#include "conversation/session_keys.h"
#include "conversation/sessions.h"
#include "forum/form_fields.h"
#include "forum/participants.h"
#include "server/connections.h"

namespace gabbleton {

namespace {

constexpr std::string_view ListenPath = "GET /Listen.X?";
constexpr int FallbackRefreshSeconds = 10;
// A frame whose stream ended (a dropped connection, a proxy's time limit)
// is reloaded by the browser this long after, JavaScript or not.
constexpr int StreamReloadSeconds = 3;
constexpr std::int64_t HeartbeatSeconds = 20;

// Characters put on the wire count in the statistics like any answer's.
void CountSent(Server& server, std::size_t length) {
  server.state.TotalBytesSent += static_cast<double>(length);
  server.state.IntervalBytesSent += static_cast<std::int64_t>(length);
}

// The participant a stream request names, when its key is that participant's.
struct Named {
  std::int16_t forum = -1;
  std::int16_t slot = -1;
  std::string id;
  std::int32_t lastRead = 0;
  std::int32_t mark = 0;
};

// A stream request's fields, and the participant whose stream key it
// carries. A participant kept over a restart knows only the key's digest
// until a page of its own proves the key again.
struct StreamRequest {
  std::optional<Named> named;
  std::string key;  // as sent
};

StreamRequest ReadStreamRequest(Server& server, std::string_view request) {
  StreamRequest read;
  const std::size_t start = ListenPath.size();
  const std::size_t end = request.find_first_of(" \r\n", start);
  const std::string_view query =
      request.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  constexpr std::array<std::string_view, 4> names = {"Forum_ID", "User_ID", "Key", "LastRead"};
  const auto fields = ReadFormFields(query, names);
  if (!fields) return read;
  read.key = (*fields)[2];
  try {
    const std::int32_t forum = ReadUserId((*fields)[0]);
    const std::int32_t slot = ReadUserId((*fields)[1]);
    if (forum < 0 || forum >= StoreForums || slot < 1 ||
        static_cast<std::size_t>(forum) >= server.state.ForumParticipants.size() ||
        !HasSlot(server.state.ForumParticipants[forum], slot)) {
      return read;
    }
    Participant& participant = server.state.ForumParticipants[forum].Slots[slot];
    if (!ProvesListenKey(participant, read.key)) return read;
    Named named;
    named.forum = static_cast<std::int16_t>(forum);
    named.slot = static_cast<std::int16_t>(slot);
    named.id = participant.Id;
    named.lastRead = ToInt32(LeadingNumber((*fields)[3]));
    constexpr std::array<std::string_view, 1> mark = {"Mark"};
    const auto marked = ReadFormFields(query, mark);
    named.mark = marked ? ToInt32(LeadingNumber((*marked)[0])) : named.lastRead;
    read.named = named;
  } catch (const Failure&) {
  }
  return read;
}

// The rows newer than lastRead that the reader may see, oldest first (the
// frame shows the newest at the top); the newest Scrollback of them at most,
// however old the position a page comes back with.
std::string RowsSince(Server& server, const Named& named) {
  const DateTime now = server.clock.Now();
  const ForumMessageList& messages = server.state.ForumMessages[named.forum];
  const auto limit = static_cast<std::size_t>(ScrollbackCount(server.settings));
  std::size_t shown = 0;
  auto first = messages.end();
  while (first != messages.begin() && shown < limit) {
    const auto before = std::prev(first);
    if (before->Number <= named.lastRead) break;
    first = before;
    if (VisibleTo(*first, named.id)) ++shown;
  }
  std::string rows;
  for (auto it = first; it != messages.end(); ++it) {
    if (!VisibleTo(*it, named.id)) continue;
    rows.append(ConversationRow(*it, it->Number > named.mark && it->AuthorId != named.id, now));
  }
  return rows;
}

bool RoomForAnotherStream(Server& server) {
  return server.streams != nullptr && !server.panel.ShutdownTicked() &&
         OpenListenerCount(server) < static_cast<std::size_t>(MaxListenersCount(server.settings));
}

// Takes a listener out of the registry; its participant, while the slot is
// still that participant's, counts it closed now.
void Forget(Server& server, std::int16_t forum, std::uint64_t stream) {
  std::vector<Listener>& listeners = server.listeners.ByForum[forum];
  const auto it = std::find_if(listeners.begin(), listeners.end(),
                               [stream](const Listener& l) { return l.Stream == stream; });
  if (it == listeners.end()) return;
  if (static_cast<std::size_t>(forum) < server.state.ForumParticipants.size()) {
    Participant& participant = server.state.ForumParticipants[forum].Slots[it->Slot];
    if (participant.Id == it->Id && participant.Streams > 0) {
      --participant.Streams;
      participant.StreamClosed = server.clock.Now();
    }
  }
  *it = std::move(listeners.back());
  listeners.pop_back();
  server.listeners.ForumOf.erase(stream);
}

}  // namespace

bool IsListenRequest(std::string_view request) { return request.starts_with(ListenPath); }

void OpenListenerStream(Server& server, int slot, std::string_view request) {
  const std::string& prefix = server.state.HttpHeaderPrefix;
  const StreamRequest read = ReadStreamRequest(server, request);
  const std::optional<Named>& named = read.named;
  if (!named) {
    const EndedSession* ended = FindEndedSession(server, read.key);
    SendResponse(server,
                 FramedResponse(prefix, ended ? EndedFrame(server, EndingLine(server, *ended))
                                              : SessionEndedFrame(server)),
                 slot);
    return;
  }
  // Listening is being there: it counts as the participant's activity.
  Participant& participant = server.state.ForumParticipants[named->forum].Slots[named->slot];
  participant.LastActivity = server.clock.Now();
  const std::string rows = RowsSince(server, *named);

  if (RoomForAnotherStream(server)) {
    std::string head = prefix;
    head.append(RefreshHeader(StreamReloadSeconds)).append(StreamHeaderLines);
    head.append(FrameDocumentStart(server, false)).append(rows);
    const std::size_t length = head.size();
    const std::uint64_t stream = server.streams->Open(slot, std::move(head));
    if (stream != 0) {
      // The slot is free again, as after an answer.
      server.state.RequestBuffer[slot].clear();
      server.state.RequestProcessed[slot] = false;
      CountSent(server, length);
      server.listeners.ByForum[named->forum].push_back(
          Listener{stream, named->slot, named->id, server.clock.Now()});
      server.listeners.ForumOf[stream] = named->forum;
      ++participant.Streams;
      return;
    }
  }
  std::string page = FrameDocumentStart(server, true);
  page.append(rows).append(FrameDocumentEnd);
  SendResponse(server, FramedResponse(prefix + RefreshHeader(FallbackRefreshSeconds), page), slot);
}

void PublishNewestMessage(Server& server, std::int16_t forum) {
  if (forum < 0 || forum >= StoreForums || server.streams == nullptr) return;
  std::vector<Listener>& listeners = server.listeners.ByForum[forum];
  if (listeners.empty() || server.state.ForumMessages[forum].empty()) return;
  const StoredMessage& message = server.state.ForumMessages[forum].back();
  const std::string row = ConversationRow(message, true, server.clock.Now());
  const DateTime now = server.clock.Now();
  // A stream cut off for its unread bytes leaves the registry only once
  // this handler has ended, so the list holds still while it is written.
  for (Listener& listener : listeners) {
    if (!VisibleTo(message, listener.Id)) continue;
    server.streams->Write(listener.Stream, row);
    listener.LastWrite = now;
    CountSent(server, row.size());
  }
}

void ListenerStreamClosed(Server& server, std::uint64_t stream) {
  const auto known = server.listeners.ForumOf.find(stream);
  if (known == server.listeners.ForumOf.end()) return;
  Forget(server, known->second, stream);
}

void CloseAllListenerStreams(Server& server) {
  for (std::size_t forum = 0; forum < server.listeners.ByForum.size(); ++forum) {
    std::vector<Listener>& listeners = server.listeners.ByForum[forum];
    while (!listeners.empty()) {
      const std::uint64_t stream = listeners.back().Stream;
      if (server.streams != nullptr) server.streams->Close(stream);
      Forget(server, static_cast<std::int16_t>(forum), stream);
    }
  }
}

void FinishParticipantStreams(Server& server, int forum, int slot, std::string_view last) {
  if (forum < 0 || forum >= StoreForums) return;
  std::vector<Listener>& listeners = server.listeners.ByForum[forum];
  std::vector<std::uint64_t> ending;
  for (const Listener& listener : listeners) {
    if (listener.Slot == slot) ending.push_back(listener.Stream);
  }
  for (const std::uint64_t stream : ending) {
    if (server.streams != nullptr) server.streams->Finish(stream, last);
    CountSent(server, last.size());
    Forget(server, static_cast<std::int16_t>(forum), stream);
  }
}

void KeepListenerStreams(Server& server) {
  if (server.panel.ShutdownTicked()) {
    CloseAllListenerStreams(server);
    return;
  }
  if (server.streams == nullptr) return;
  const DateTime now = server.clock.Now();
  for (std::vector<Listener>& listeners : server.listeners.ByForum) {
    for (Listener& listener : listeners) {
      if (SecondsBetween(listener.LastWrite, now) < HeartbeatSeconds) continue;
      server.streams->Write(listener.Stream, Heartbeat);
      listener.LastWrite = now;
      CountSent(server, Heartbeat.size());
    }
  }
}

std::size_t OpenListenerCount(const Server& server) { return server.listeners.ForumOf.size(); }

}  // namespace gabbleton
