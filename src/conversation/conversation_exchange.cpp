#include "conversation/conversation_exchange.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/text_forms.h"
#include "common/trim.h"
#include "conversation/conversation_page.h"
#include "conversation/listeners.h"
#include "conversation/notices.h"
#include "conversation/session_keys.h"
#include "conversation/typed_message.h"
#include "forum/admission.h"
#include "forum/chat_exchange.h"
#include "forum/flood_control.h"
#include "forum/form_fields.h"
#include "forum/message_store.h"
#include "forum/participants.h"
#include "history/history.h"
#include "pages/escape.h"
#include "pages/forum_page.h"
#include "pages/login_pages.h"
#include "server/connections.h"
#include "server/visitor_address.h"
#include "stats/activity_log.h"

namespace gabbleton {

namespace {

constexpr std::array<std::string_view, 9> ChatFieldNames = {
    "Forum_ID", "UserName", "LastRead", "Message", "User_ID",
    "IconURL",  "Private",  "Time",     "SexAge"};

constexpr std::string_view NewcomerId = "-1";
constexpr std::string_view NewUserTime = "NEWUSER";
constexpr std::string_view EnteringMessage = "...has entered the Forum";

// Page tokens a participant remembers having stored a message for.
constexpr std::size_t RememberedPages = 16;

struct Exchange {
  Server& server;
  std::int16_t Index;
  std::string_view request;
  std::int16_t forum = 0;
  std::string UserName{};
  std::string LastRead{};
  std::string Message{};
  std::string User_ID{};
  std::string IconURL{};
  std::string Private{};
  std::string Time{};
  std::string SexAge{};
  std::string Key{};   // the page's session key; empty from the selection page
  std::string Page{};  // the page's token: a page sent twice stores once
};

// An optional field of the body; empty when it is not there.
std::string OptionalField(std::string_view request, std::string_view name) {
  const std::array<std::string_view, 1> names = {name};
  const auto fields = ReadFormFields(request, names);
  return fields ? std::move((*fields)[0]) : std::string();
}

void Answer(Exchange& x, std::string_view body) {
  SendResponse(x.server, FramedResponse(x.server.state.HttpHeaderPrefix, body), x.Index);
}

void AnswerNotice(Exchange& x, std::string_view text, std::string_view title) {
  Answer(x, NoticePage(x.server, text, title));
}

Participant& SlotOf(Server& server, std::int16_t forum, std::int32_t slot) {
  return server.state.ForumParticipants[forum].Slots[static_cast<std::size_t>(slot)];
}

// The slot of the forum's participant whose name is this name, 0 for none.
int SlotNamed(Server& server, std::int16_t forum, std::string_view name) {
  const ForumRegistry& registry = server.state.ForumParticipants[forum];
  for (std::size_t i = 1; i < registry.Slots.size(); ++i) {
    const Participant& p = registry.Slots[i];
    if (!p.NameText.empty() && !p.Name.empty() && SameName(p.Name, name)) return static_cast<int>(i);
  }
  return 0;
}

// A selection page's token is a key of its own; a made-up one, which
// someone else could guess, is never remembered.
bool IsEntryToken(std::string_view token) {
  return token.size() == 32 && token.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The participant who entered from the selection page that carried this
// token: the same page sent again finds its own entry.
int SlotEnteredWith(Server& server, std::int16_t forum, std::string_view token) {
  if (!IsEntryToken(token)) return 0;
  const ForumRegistry& registry = server.state.ForumParticipants[forum];
  for (std::size_t i = 1; i < registry.Slots.size(); ++i) {
    const Participant& p = registry.Slots[i];
    if (!p.NameText.empty() && KeysMatch(p.EntryToken, token)) return static_cast<int>(i);
  }
  return 0;
}

// Stores a message of this participant and writes it to its forum's streams.
void Store(Exchange& x, std::int16_t slot, std::string_view text, MessageKind kind,
           const Participant* recipient) {
  Participant& author = SlotOf(x.server, x.forum, slot);
  AddForumMessage(x.server, x.Index, x.forum, author.Name, text, x.IconURL, x.Private, slot);
  StoredMessage& stored = x.server.state.ForumMessages[x.forum].back();
  stored.Kind = kind;
  stored.AuthorId = author.Key;
  if (recipient != nullptr) {
    stored.PrivateTo = recipient->Key;
    stored.RecipientHtml = EscapeHtml(recipient->Name);
  }
  KeepNewestMessage(x.server, x.forum);
  PublishNewestMessage(x.server, x.forum);
}

void AnswerPage(Exchange& x, std::int16_t slot, std::int32_t lastRead, std::string_view notice) {
  Answer(x, BuildConversationPage(x.server, x.forum, slot, lastRead, notice));
}

// A newcomer from the selection page: a name no one here holds, a free
// slot, a fresh key, and the entering message.
void Enter(Exchange& x) {
  Server& server = x.server;
  if (TrimSpaces(x.UserName).empty()) {
    AnswerNotice(x, UserNamePage(server), "User name missing");
    return;
  }
  if (const int again = SlotEnteredWith(server, x.forum, x.Page); again != 0) {
    AnswerPage(x, static_cast<std::int16_t>(again), 0, "");
    return;
  }
  const Admission admission =
      AdmitNewcomer(server, x.forum, x.UserName, VisitorAddress(server, x.Index));
  if (SlotNamed(server, x.forum, x.UserName) != 0 || admission == Admission::NameOfTheOperator) {
    AnswerNotice(x, NameInUseText(server, x.UserName), "Name in use");
    return;
  }
  if (admission == Admission::AddressHoldsItsShare) {
    AnswerNotice(x, AddressShareText(server), "Too many from your address");
    return;
  }
  UpdateParticipant(server, x.forum, x.Index, x.UserName, x.User_ID, x.SexAge);
  if (x.User_ID == NewcomerId) {
    AnswerNotice(x, ForumFullText(server), "Forum full");
    return;
  }
  const auto slot = static_cast<std::int16_t>(ReadUserId(x.User_ID));
  Participant& participant = SlotOf(server, x.forum, slot);
  // With an idle limit below 0 the table built on registering expires the
  // newcomer at once.
  if (participant.NameText.empty()) {
    AnswerNotice(x, TimedOutPage(server), "Timed out");
    return;
  }
  participant.Name = x.UserName;
  participant.Key = NewSessionKey();
  participant.ListenKey = NewSessionKey();
  participant.EntryToken = IsEntryToken(x.Page) ? x.Page : std::string();
  Store(x, slot, EnteringMessage, MessageKind::Said, nullptr);
  AnswerPage(x, slot, 0, "");
}

// Whether this page has stored a message already; remembers it if not.
bool StoredBefore(Participant& participant, const std::string& page) {
  if (page.empty()) return false;
  for (const std::string& stored : participant.StoredPages) {
    if (stored == page) return true;
  }
  if (participant.StoredPages.size() >= RememberedPages) {
    participant.StoredPages.erase(participant.StoredPages.begin());
  }
  participant.StoredPages.push_back(page);
  return false;
}

// A participant's page: its key must be the slot's, its participant still
// within the idle limit; then the typed line is stored once.
void Converse(Exchange& x) {
  Server& server = x.server;
  const std::int32_t id = ReadUserId(x.User_ID);
  if (id < 1 || id >= StoreSlots || !KeysMatch(SlotOf(server, x.forum, id).Key, x.Key)) {
    AnswerNotice(x, SessionEndedText(server), "Session ended");
    return;
  }
  const auto slot = static_cast<std::int16_t>(id);
  Participant& participant = SlotOf(server, x.forum, slot);
  if (SecondsBetween(ActivityMoment(participant, server.clock.Now()), server.clock.Now()) >
      server.settings.IdleLimit) {
    AnswerNotice(x, TimedOutPage(server), "Timed out");
    return;
  }
  CaptureUserAgent(server, x.forum, x.User_ID, x.request);
  UpdateParticipant(server, x.forum, x.Index, participant.Name, x.User_ID, x.SexAge);

  std::string notice;
  if (!x.Message.empty() && !StoredBefore(participant, x.Page)) {
    const TypedMessage typed = ReadTypedMessage(x.Message);
    if (!AdmitPost(server, participant, VisitorAddress(server, x.Index))) {
      notice = FloodNotice(server.settings);
    } else if (typed.Kind != MessageKind::Private) {
      Store(x, slot, typed.Text, typed.Kind, nullptr);
    } else if (typed.Incomplete) {
      notice = "To send a private message, type /msg NAME text (a name with blanks in double "
               "quotes).";
    } else if (const int to = SlotNamed(server, x.forum, typed.Recipient); to == 0) {
      notice = "No one named &quot;" + EscapeHtml(typed.Recipient) + "&quot; is in this forum.";
    } else {
      Store(x, slot, typed.Text, MessageKind::Private, &SlotOf(server, x.forum, to));
    }
  }
  AnswerPage(x, slot, ToInt32(LeadingNumber(x.LastRead)), notice);
}

}  // namespace

void ConversationExchange(Server& server, std::int16_t Index, std::string_view request) {
  std::optional<std::vector<std::string>> fields = ReadFormFields(request, ChatFieldNames);
  if (!fields) return;
  std::vector<std::string>& f = *fields;
  BoundVisitorText(f[1], UserNameBound);
  BoundVisitorText(f[3], MessageBound);
  BoundVisitorText(f[5], IconUrlBound);
  BoundVisitorText(f[8], SexAgeBound);
  Exchange x{server, Index, request};
  const std::int16_t forum = ToInt16(LeadingNumber(f[0]));
  if (forum < 0 || forum >= StoreForums ||
      static_cast<std::size_t>(forum) >= server.state.ForumParticipants.size()) {
    throw Failure("Subscript out of range");
  }
  x.forum = forum;
  x.UserName = std::move(f[1]);
  x.LastRead = std::move(f[2]);
  x.Message = std::move(f[3]);
  x.User_ID = std::move(f[4]);
  x.IconURL = std::move(f[5]);
  x.Private = std::move(f[6]);
  x.Time = std::move(f[7]);
  x.SexAge = std::move(f[8]);
  x.Key = OptionalField(request, "Key");
  x.Page = OptionalField(request, "Page");

  if (server.settings.LogSetting == 0 && x.User_ID != NewcomerId) {
    ProcessLog(server, forum, x.UserName, Index, FullLog, ToInt16(LeadingNumber(x.User_ID)));
  }
  if (x.User_ID == NewcomerId) {
    // A selection page left open too long is stale like any other page.
    if (x.Time != NewUserTime &&
        SecondsBetween(std::string_view(x.Time), server.clock.Now()) > server.settings.IdleLimit) {
      AnswerNotice(x, TimedOutPage(server), "Timed out");
      return;
    }
    Enter(x);
  } else {
    Converse(x);
  }
}

}  // namespace gabbleton
