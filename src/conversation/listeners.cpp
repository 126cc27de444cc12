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
#include "conversation/member_entry.h"
#include "conversation/names.h"
#include "conversation/people_list.h"
#include "conversation/rows.h"
#include "conversation/session_keys.h"
#include "conversation/sessions.h"
#include "forum/form_fields.h"
#include "forum/participants.h"
#include "net/address_text.h"
#include "net/visitor_address.h"
#include "pages/escape.h"
#include "server/answers.h"

namespace gabbleton {

namespace {

constexpr std::string_view ListenPath = "GET /Listen.X?";
constexpr int FallbackRefreshSeconds = 10;
// A frame whose stream ended (a dropped connection, a proxy's time limit)
// is reloaded by the browser this long after, JavaScript or not.
constexpr int StreamReloadSeconds = 3;
constexpr std::int64_t HeartbeatSeconds = 20;

// The participant a stream request names, when its key is that participant's.
struct Named {
  std::int16_t forum = -1;
  std::int16_t slot = -1;
  std::string id;
  std::int32_t lastRead = 0;
  std::int32_t mark = 0;
  // The people version the page last knew (its list is current up to it);
  // -1 when it has no list of its own, as the frame without a script.
  std::int64_t people = -1;
};

// A stream request's fields, and the participant whose stream key it
// carries. A participant kept over a restart knows only the key's digest
// until a page of its own proves the key again. A page's first request for
// its stream may take the place of its participant's oldest; the requests
// that follow by themselves (the frame's reload, the script's next try) say
// Again=1 and never do, so pages cannot push each other out in turn.
struct StreamRequest {
  std::optional<Named> named;
  std::string key;  // as sent
  bool again = false;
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
    constexpr std::array<std::string_view, 1> people = {"People"};
    const auto known = ReadFormFields(query, people);
    if (known && !(*known)[0].empty()) named.people = LeadingNumber((*known)[0]);
    read.named = named;
    constexpr std::array<std::string_view, 1> again = {"Again"};
    const auto repeated = ReadFormFields(query, again);
    read.again = repeated && (*repeated)[0] == "1";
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
  const std::string readerName =
      FoldedName(server.state.ForumParticipants[named.forum].Slots[named.slot].Name);
  const bool numbered = EnteredAsModerator(server, named.id);
  std::string rows;
  for (auto it = first; it != messages.end(); ++it) {
    if (!VisibleTo(*it, named.id)) continue;
    const std::string author = MemberMarks(server, it->AuthorId);
    rows.append(ConversationRow(*it, now,
                                {.New = it->Number > named.mark && it->AuthorId != named.id,
                                 .Mention = MentionsReader(*it, readerName, named.id),
                                 .Numbered = numbered,
                                 .Author = author}));
  }
  return rows;
}

// The slots of the forum's participants that the message names, as far as
// they listen: the text is folded once, each listening name at most once.
class MentionedReaders {
 public:
  MentionedReaders(const Server& server, std::int16_t forum, const StoredMessage& message)
      : registry_(static_cast<std::size_t>(forum) < server.state.ForumParticipants.size()
                      ? &server.state.ForumParticipants[forum]
                      : nullptr),
        message_(message),
        // The server's own lines name nobody.
        text_(registry_ != nullptr && !IsServerLine(message.Text) ? FoldedName(message.Text)
                                                                  : std::string()),
        known_(registry_ != nullptr ? registry_->Slots.size() : 0, Unknown) {}

  bool Named(const Listener& listener) {
    if (text_.empty() || listener.Slot < 0 ||
        static_cast<std::size_t>(listener.Slot) >= known_.size()) {
      return false;
    }
    char& known = known_[static_cast<std::size_t>(listener.Slot)];
    if (known == Unknown) {
      const Participant& reader = registry_->Slots[static_cast<std::size_t>(listener.Slot)];
      known = !reader.NameText.empty() && reader.Id == listener.Id &&
                      message_.AuthorId != listener.Id &&
                      NamesAsWord(text_, FoldedName(reader.Name))
                  ? Yes
                  : No;
    }
    return known == Yes;
  }

 private:
  static constexpr char Unknown = 0, Yes = 1, No = 2;
  const ForumRegistry* registry_;
  const StoredMessage& message_;
  std::string text_;
  std::vector<char> known_;
};

// The frame's address, relative as the page writes it; with `again` as the
// frame asks for it by itself.
std::string StreamAddress(const Participant& participant, const Named& named, std::int32_t lastRead,
                          std::int32_t mark, bool again) {
  std::string address = "Listen.X?Forum_ID=" + PlainText(named.forum);
  address.append("&User_ID=").append(PlainText(named.slot));
  address.append("&Key=").append(participant.ListenKey);
  address.append("&LastRead=").append(PlainText(lastRead));
  address.append("&Mark=").append(PlainText(mark));
  if (again) address.append("&Again=1");
  return address;
}

Listener& ListenerOf(Server& server, std::int16_t forum, std::uint64_t stream) {
  return server.listeners.ByForum[forum][server.listeners.IndexOf.at(stream)];
}

// What a stream request gets: a stream, with the oldest of its participant's
// streams to end first when it holds all it may, or a document that
// refreshes itself. The place given up counts as free for the new one, so a
// participant moving to a new page needs no more room than before.
struct StreamAdmission {
  FrameFallback fallback = FrameFallback::None;
  std::uint64_t givesWay = 0;
};

StreamAdmission AdmitStream(Server& server, const Named& named, const std::string& network,
                            bool again) {
  if (server.streams == nullptr || server.panel.ShutdownTicked()) return {FrameFallback::Busy};
  ListenerRegistry& registry = server.listeners;
  StreamAdmission admission;
  std::size_t open = OpenListenerCount(server);
  const auto counted = registry.PerNetwork.find(network);
  int fromNetwork = counted == registry.PerNetwork.end() ? 0 : counted->second;
  const auto held = registry.OfParticipant.find(ParticipantStreamsKey(named.forum, named.slot));
  if (held != registry.OfParticipant.end() &&
      held->second.size() >= static_cast<std::size_t>(StreamsPerParticipant)) {
    if (again) return {FrameFallback::Moved};
    admission.givesWay = held->second.front();
    --open;
    if (ListenerOf(server, named.forum, admission.givesWay).Network == network) --fromNetwork;
  }
  const int share = ListenersPerAddressCount(server.settings);
  if (open >= static_cast<std::size_t>(MaxListenersCount(server.settings)) ||
      (share > 0 && fromNetwork >= share)) {
    return {FrameFallback::Busy};
  }
  return admission;
}

// Takes a listener out of the registry and its counts; its participant,
// while the slot is still that participant's, counts it closed now.
void Forget(Server& server, std::int16_t forum, std::uint64_t stream) {
  ListenerRegistry& registry = server.listeners;
  const auto place = registry.IndexOf.find(stream);
  if (place == registry.IndexOf.end()) return;
  std::vector<Listener>& listeners = registry.ByForum[forum];
  Listener& listener = listeners[place->second];
  if (static_cast<std::size_t>(forum) < server.state.ForumParticipants.size() &&
      HasSlot(server.state.ForumParticipants[forum], listener.Slot)) {
    Participant& participant = server.state.ForumParticipants[forum].Slots[listener.Slot];
    if (participant.Id == listener.Id && participant.Streams > 0) {
      --participant.Streams;
      participant.StreamClosed = server.clock.Now();
    }
  }
  const auto held = registry.OfParticipant.find(ParticipantStreamsKey(forum, listener.Slot));
  if (held != registry.OfParticipant.end()) {
    std::erase(held->second, stream);
    if (held->second.empty()) registry.OfParticipant.erase(held);
  }
  const auto counted = registry.PerNetwork.find(listener.Network);
  if (counted != registry.PerNetwork.end() && --counted->second <= 0) {
    registry.PerNetwork.erase(counted);
  }
  const std::size_t index = place->second;
  if (index + 1 != listeners.size()) {
    listener = std::move(listeners.back());
    registry.IndexOf[listener.Stream] = index;
  }
  listeners.pop_back();
  registry.IndexOf.erase(stream);
  registry.ForumOf.erase(stream);
}

// Ends a participant's oldest stream for a newer page: its reader is told
// where live updates went, and how to have them here again.
void GiveWay(Server& server, const Named& named, std::uint64_t stream) {
  const Participant& participant = server.state.ForumParticipants[named.forum].Slots[named.slot];
  const ForumMessageList& messages = server.state.ForumMessages[named.forum];
  const std::int32_t newest = messages.empty() ? 0 : messages.back().Number;
  const std::string line =
      MovedLine(EscapeHtml(StreamAddress(participant, named, 0, newest, false)));
  if (server.streams != nullptr) server.streams->Finish(stream, line);
  CountSent(server, line.size());
  Forget(server, named.forum, stream);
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
  // The people follow the rows; a page whose list is current is not sent
  // it again.
  PublishPeopleChanges(server, named->forum);
  std::string rows = RowsSince(server, *named);
  if (named->people != static_cast<std::int64_t>(server.listeners.PeopleVersion[named->forum])) {
    rows.append(PeopleLines(server, named->forum));
  }
  const std::string network = NetworkOf(VisitorAddress(server, slot));

  const StreamAdmission admission = AdmitStream(server, *named, network, read.again);
  if (admission.fallback == FrameFallback::None) {
    std::string head = prefix;
    head.append(RefreshHeader(StreamReloadSeconds,
                              StreamAddress(participant, *named, named->lastRead, named->mark, true)));
    head.append(StreamHeaderLines);
    head.append(FrameDocumentStart(server, FrameFallback::None)).append(rows);
    const std::size_t length = head.size();
    if (admission.givesWay != 0) GiveWay(server, *named, admission.givesWay);
    const std::uint64_t stream = server.streams->Open(slot, std::move(head));
    if (stream != 0) {
      // The slot is free again, as after an answer.
      server.state.RequestBuffer[slot].clear();
      server.state.RequestProcessed[slot] = false;
      CountSent(server, length);
      ListenerRegistry& registry = server.listeners;
      std::vector<Listener>& listeners = registry.ByForum[named->forum];
      registry.IndexOf[stream] = listeners.size();
      listeners.push_back(Listener{stream, named->slot, named->id, server.clock.Now(), network,
                                   EnteredAsModerator(server, named->id)});
      registry.ForumOf[stream] = named->forum;
      registry.OfParticipant[ParticipantStreamsKey(named->forum, named->slot)].push_back(stream);
      ++registry.PerNetwork[network];
      ++participant.Streams;
      return;
    }
  }
  // A moved page keeps its own place in the conversation and may ask to be
  // live again; a busy one simply waits for room.
  const FrameFallback fallback =
      admission.fallback == FrameFallback::None ? FrameFallback::Busy : admission.fallback;
  std::string page = FrameDocumentStart(
      server, fallback, EscapeHtml(StreamAddress(participant, *named, named->lastRead, named->mark, false)));
  page.append(rows).append(FrameDocumentEnd);
  SendResponse(server, FramedResponse(prefix + RefreshHeader(FallbackRefreshSeconds), page), slot);
}

void PublishNewestMessage(Server& server, std::int16_t forum) {
  if (forum < 0 || forum >= StoreForums || server.streams == nullptr) return;
  std::vector<Listener>& listeners = server.listeners.ByForum[forum];
  if (listeners.empty() || server.state.ForumMessages[forum].empty()) return;
  const StoredMessage& message = server.state.ForumMessages[forum].back();
  const DateTime now = server.clock.Now();
  const std::string author = MemberMarks(server, message.AuthorId);
  // Most readers share one row; those the text names, and moderators, who
  // see the numbers, share variants built when the first of them is met.
  std::array<std::string, 4> rows;
  MentionedReaders mentioned(server, forum, message);
  // A stream cut off for its unread bytes leaves the registry only once
  // this handler has ended, so the list holds still while it is written.
  for (Listener& listener : listeners) {
    if (!VisibleTo(message, listener.Id)) continue;
    const bool named = mentioned.Named(listener);
    std::string& written = rows[(named ? 1U : 0U) | (listener.Numbered ? 2U : 0U)];
    if (written.empty()) {
      written = ConversationRow(message, now,
                                {.New = true, .Mention = named, .Numbered = listener.Numbered,
                                 .Author = author});
    }
    server.streams->Write(listener.Stream, written);
    listener.LastWrite = now;
    CountSent(server, written.size());
  }
}

void PublishRemoval(Server& server, std::int16_t forum, std::int32_t number) {
  if (forum < 0 || forum >= StoreForums || server.streams == nullptr) return;
  const std::string line = RemovalLine(number);
  const DateTime now = server.clock.Now();
  for (Listener& listener : server.listeners.ByForum[forum]) {
    server.streams->Write(listener.Stream, line);
    listener.LastWrite = now;
    CountSent(server, line.size());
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
      const std::size_t before = listeners.size();
      Forget(server, static_cast<std::int16_t>(forum), stream);
      if (listeners.size() == before) listeners.pop_back();  // one the counts never had
    }
  }
}

void FinishParticipantStreams(Server& server, int forum, int slot, std::string_view last) {
  if (forum < 0 || forum >= StoreForums || slot < 0 || slot > INT16_MAX) return;
  const auto held = server.listeners.OfParticipant.find(
      ParticipantStreamsKey(static_cast<std::int16_t>(forum), static_cast<std::int16_t>(slot)));
  if (held == server.listeners.OfParticipant.end()) return;
  const std::vector<std::uint64_t> ending = held->second;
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
  for (std::size_t forum = 0; forum < server.listeners.ByForum.size(); ++forum) {
    if (!server.listeners.ByForum[forum].empty()) {
      PublishPeopleChanges(server, static_cast<std::int16_t>(forum));
    }
  }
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
