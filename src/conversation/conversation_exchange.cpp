#include "conversation/conversation_exchange.h"

#include <sodium.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/daemon_log.h"
#include "common/text_forms.h"
#include "common/trim.h"
#include "conversation/conversation_page.h"
#include "conversation/listeners.h"
#include "conversation/member_entry.h"
#include "conversation/names.h"
#include "conversation/notices.h"
#include "conversation/posting.h"
#include "conversation/rows.h"
#include "conversation/session_keys.h"
#include "conversation/sessions.h"
#include "conversation/typed_message.h"
#include "forum/admission.h"
#include "forum/chat_exchange.h"
#include "forum/flood_control.h"
#include "forum/form_fields.h"
#include "forum/message_store.h"
#include "forum/moderation.h"
#include "forum/participants.h"
#include "history/history.h"
#include "net/address_text.h"
#include "net/visitor_address.h"
#include "pages/escape.h"
#include "pages/forum_page.h"
#include "pages/login_pages.h"
#include "server/answers.h"
#include "stats/activity_log.h"

namespace gabbleton {

namespace {

constexpr std::array<std::string_view, 9> ChatFieldNames = {
    "Forum_ID", "UserName", "LastRead", "Message", "User_ID",
    "IconURL",  "Private",  "Time",     "SexAge"};

constexpr std::string_view NewcomerId = "-1";
constexpr std::string_view NewUserTime = "NEWUSER";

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
  bool Leave = false;  // the page's Leave button
  std::string Password{};  // a member's, at entry only; never shown, logged or kept
  std::string Address{};   // the visitor's, read while the connection had its slot
  // A member's entry is answered once its password is verified: by then
  // the connection has left its slot for this stream.
  std::uint64_t Stream = 0;
  std::optional<KeptMember> Member{};  // the password was verified
};

// An optional field of the body; empty when it is not there.
std::string OptionalField(std::string_view request, std::string_view name) {
  const std::array<std::string_view, 1> names = {name};
  const auto fields = ReadFormFields(request, names);
  return fields ? std::move((*fields)[0]) : std::string();
}

void Answer(Exchange& x, std::string_view body) {
  std::string framed = FramedResponse(x.server.state.HttpHeaderPrefix, body);
  if (x.Stream == 0) {
    SendResponse(x.server, std::move(framed), x.Index);
    return;
  }
  CountSent(x.server, framed.size());
  if (x.server.streams != nullptr) x.server.streams->Finish(x.Stream, framed);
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
    if (!p.NameText.empty() && !p.Name.empty() && SameFoldedName(p.Name, name)) return static_cast<int>(i);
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

// Stores the message; what the page says when the history file refused it.
std::string Store(Exchange& x, std::int16_t slot, std::string_view text, MessageKind kind,
                  const Participant* recipient) {
  return StoreParticipantMessage(x.server, x.Index, x.forum, slot, text, kind, recipient,
                                 x.IconURL, x.Private)
             ? std::string()
             : std::string(HistoryRefusalText);
}

// The participant's page; a line that was not stored is given back in the
// box, so nothing typed is lost.
void AnswerPage(Exchange& x, std::int16_t slot, std::int32_t lastRead, std::string_view notice,
                std::string_view unsent = {}) {
  Answer(x, BuildConversationPage(x.server, x.forum, slot, lastRead, notice, unsent));
}

// A notice reached from a page with a line typed in it: the line is shown
// with the notice, to be copied or sent again.
void AnswerNoticeWithText(Exchange& x, std::string text, std::string_view title) {
  if (!x.Message.empty()) {
    text.append("<p><label for=\"gb-message\">Your message, not sent:</label><br>");
    text.append("<textarea id=\"gb-message\" name=\"Message\" rows=\"3\" cols=\"40\" readonly>");
    text.append(EscapeHtml(x.Message)).append("</textarea></p>\r\n");
  }
  AnswerNotice(x, text, title);
}

// A line typed on a page: its commit may wait for the end of the turn. If
// that commit fails, the page says so with the line back in the box, as
// when the file refuses it at once.
std::string Post(Exchange& x, std::int16_t slot, std::string_view text, MessageKind kind,
                 const Participant* recipient) {
  if (x.Stream != 0) return Store(x, slot, text, kind, recipient);
  Exchange later = x;
  later.request = {};  // the request's text is not kept past this turn
  later.Password.clear();  // nor a password, which nothing after entry needs
  const std::int32_t lastRead = ToInt32(LeadingNumber(x.LastRead));
  auto refused = [later, slot, lastRead, id = SlotOf(x.server, x.forum, slot).Id]() mutable {
    Participant& poster = SlotOf(later.server, later.forum, slot);
    if (poster.Id != id) {  // gone within the turn: no page of its own to show
      AnswerNoticeWithText(later,
                           "<p class=\"gb-notice\" role=\"alert\">" + std::string(HistoryRefusalText) +
                               "</p>\r\n",
                           "Not stored");
      return;
    }
    if (!poster.StoredPages.empty() && poster.StoredPages.back() == later.Page) {
      poster.StoredPages.pop_back();
    }
    AnswerPage(later, slot, lastRead, HistoryRefusalText, later.Message);
  };
  return StorePostInTurn(x.server, x.Index, x.forum, slot, text, kind, recipient, x.IconURL,
                         x.Private, std::move(refused))
             ? std::string()
             : std::string(HistoryRefusalText);
}

// A page whose session has ended: why, when that is known, and the way
// back with the name and the line typed.
void AnswerSessionEnded(Exchange& x, const EndedSession* ended) {
  std::string text;
  if (ended != nullptr) {
    text = "<p class=\"gb-notice\" role=\"alert\">" + ended->Reason + "</p>\r\n";
    text.append(WayBackForm(x.server, ended->Name, ended->SexAge, x.Message));
  } else {
    text = SessionEndedText(x.server);
    if (!TrimSpaces(x.UserName).empty()) {
      text.append(WayBackForm(x.server, x.UserName, x.SexAge, x.Message));
    }
  }
  AnswerNotice(x, text, "Session ended");
}

// The entering message of a member whose entry waited for its password:
// the connection has no slot now, so the address read while it had one is
// the one shown.
bool StoreMemberEntering(Exchange& x, std::int16_t slot) {
  Server& server = x.server;
  Participant& author = SlotOf(server, x.forum, slot);
  AddForumMessage(server, 0, x.forum, author.Name, EnteringMessage, x.IconURL, "", slot);
  StoredMessage& stored = server.state.ForumMessages[x.forum].back();
  stored.Kind = MessageKind::Said;
  stored.AuthorId = author.Id;
  // The display names whatever address slot 0 reports: the visitor's goes there.
  const std::string slotless = "(" + VisitorAddress(server, 0) + ")</font>";
  if (stored.Display.ends_with(slotless)) {
    stored.Display.resize(stored.Display.size() - slotless.size());
    stored.Display.append("(").append(EscapeHtml(x.Address)).append(")</font>");
  }
  if (!KeepNewestMessage(server, x.forum)) return false;
  PublishNewestMessage(server, x.forum);
  return true;
}

void Enter(Exchange& x);

// Parses the request as ConversationExchange does; nothing for a request
// that gets no answer.
std::optional<Exchange> ReadExchange(Server& server, std::int16_t Index, std::string_view request);

// A member's entry once its password has been verified (or not): answered
// on the stream it waits on.
void EnterChecked(Server& server, std::uint64_t stream, const std::string& request,
                  const std::string& address, const std::optional<KeptMember>& member) {
  std::optional<Exchange> read = ReadExchange(server, 0, request);
  if (!read) {
    if (server.streams != nullptr) server.streams->Close(stream);
    return;
  }
  Exchange& x = *read;
  x.Stream = stream;
  x.Address = address;
  x.Password.clear();
  if (!member) {
    LogInfo("a wrong password for member " + TrimmedName(x.UserName) + " from " + address);
    AnswerNoticeWithText(x,
                         "<p class=\"gb-notice\" role=\"alert\">Wrong password for &quot;" +
                             EscapeHtml(x.UserName) + "&quot;: you did not enter.</p>\r\n",
                         "Wrong password");
    return;
  }
  x.Member = member;
  Enter(x);
}

// A newcomer from the selection page: a name no one here holds, a free
// slot, a fresh key, and the entering message.
void Enter(Exchange& x) {
  Server& server = x.server;
  if (TrimSpaces(x.UserName).empty()) {
    AnswerNotice(x, UserNamePage(server), "User name missing");
    return;
  }
  // A name posted here straight, not through the selection page, is read
  // as that page would: trimmed, and refused with its reason.
  x.UserName = TrimmedName(x.UserName);
  if (const std::string why = NameRefusal(x.UserName, IsUtf8Charset(server.settings)); !why.empty()) {
    AnswerNoticeWithText(x, "<p class=\"gb-notice\" role=\"alert\">" + why + "</p>\r\n", "Name refused");
    return;
  }
  if (const int again = SlotEnteredWith(server, x.forum, x.Page); again != 0) {
    AnswerPage(x, static_cast<std::int16_t>(again), 0, "", x.Message);
    return;
  }
  if (!x.Member) {
    std::string request(x.request);
    MemberCheckDone done = [request = std::move(request), address = x.Address](
                               Server& s, std::uint64_t stream,
                               const std::optional<KeptMember>& member) mutable {
      EnterChecked(s, stream, request, address, member);
      sodium_memzero(request.data(), request.size());
    };
    const MemberGate gate =
        GateMemberEntry(server, x.Index, x.UserName, x.Password, NetworkOf(x.Address), std::move(done));
    if (gate.kind == MemberGate::Kind::Refused) {
      AnswerNoticeWithText(x, gate.text, gate.title);
      return;
    }
    if (gate.kind == MemberGate::Kind::Checking) return;
  }
  const Admission admission = AdmitNewcomer(server, x.forum, x.UserName, x.Address);
  if (SlotNamed(server, x.forum, x.UserName) != 0 || admission == Admission::NameOfTheOperator) {
    AnswerNoticeWithText(x, NameInUseText(server, x.UserName), "Name in use");
    return;
  }
  if (admission == Admission::AddressHoldsItsShare) {
    AnswerNoticeWithText(x, AddressShareText(server), "Too many from your address");
    return;
  }
  UpdateParticipant(server, x.forum, x.Index, x.UserName, x.User_ID, x.SexAge);
  if (x.User_ID == NewcomerId) {
    AnswerNoticeWithText(x, ForumFullText(server), "Forum full");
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
  GiveSessionKeys(participant);
  participant.EntryToken = IsEntryToken(x.Page) ? x.Page : std::string();
  if (x.Member) {
    MarkMemberParticipant(server, participant, *x.Member);
    if (x.Stream != 0) {
      participant.Address = x.Address;
      participant.NameText = x.UserName + " [" + x.Address + "]";
    }
  }
  if (x.Stream != 0) {
    StoreMemberEntering(x, slot);
  } else {
    Store(x, slot, EnteringMessage, MessageKind::Said, nullptr);
  }
  KeepParticipantEntry(server, x.forum, slot);
  // A line carried over from an ended session waits in the box, unsent.
  AnswerPage(x, slot, 0, "", x.Message);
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

// A moderator's /kick NAME or /delete N: done as the operator's kick and
// delete-message do, logged, and shown to the room as one line of the
// moderator's. Gives what the page says when nothing was done.
std::string RunRoomCommand(Exchange& x, std::int16_t slot, const TypedMessage& typed) {
  Server& server = x.server;
  const Participant& moderator = SlotOf(server, x.forum, slot);
  const std::optional<KeptMember> member = MemberOfParticipant(server, moderator);
  if (!member || !member->Moderator) {
    return "Only a moderator can use /kick and /delete; nothing was sent.";
  }
  if (typed.Incomplete) {
    return typed.Command == RoomCommand::Kick
               ? "To remove someone, type /kick NAME (a name with blanks in double quotes)."
               : "To remove a message, type /delete and the message's number.";
  }
  const std::string who = moderator.Name;
  const std::string forumName = ForumName(server, x.forum);
  if (typed.Command == RoomCommand::Kick) {
    const int target = SlotNamed(server, x.forum, typed.Target);
    if (target == 0) {
      return "No one named &quot;" + EscapeHtml(typed.Target) + "&quot; is in this forum.";
    }
    if (target == slot) return "To leave, use the Leave button.";
    const std::string removed = SlotOf(server, x.forum, target).Name;
    if (RemoveParticipant(server, x.forum, target, SessionEnd::Kicked) != ModerationResult::Done) {
      return "&quot;" + EscapeHtml(typed.Target) + "&quot; could not be removed.";
    }
    LogInfo("moderator " + who + " removed " + removed + " from " + forumName);
    return Store(x, slot, "removed " + removed, MessageKind::Action, nullptr);
  }
  if (DeleteForumMessage(server, x.forum, typed.Number) != ModerationResult::Done) {
    return "There is no message " + std::to_string(typed.Number) + " in this forum.";
  }
  LogInfo("moderator " + who + " removed message " + std::to_string(typed.Number) + " from " +
          forumName);
  return Store(x, slot, RemovedMessageLine, MessageKind::Action, nullptr);
}

// A participant's page: its key must be the slot's, its participant still
// within the idle limit; then the typed line is stored once.
void Converse(Exchange& x) {
  Server& server = x.server;
  const std::int32_t id = ReadUserId(x.User_ID);
  if (id < 1 || !HasSlot(server.state.ForumParticipants[x.forum], id) ||
      !ProvesKey(SlotOf(server, x.forum, id), x.Key)) {
    AnswerSessionEnded(x, FindEndedSession(server, x.Key));
    return;
  }
  const auto slot = static_cast<std::int16_t>(id);
  Participant& participant = SlotOf(server, x.forum, slot);
  // Expired before the tick could tell: ended here, its streams told too.
  if (SecondsBetween(ActivityMoment(participant, server.clock.Now()), server.clock.Now()) >
      server.settings.IdleLimit) {
    RemoveParticipant(server, x.forum, slot, SessionEnd::Expired, server.settings.IdleLimit);
    AnswerSessionEnded(x, FindEndedSession(server, x.Key));
    return;
  }
  if (x.Leave) {
    const std::string forumName = ForumName(server, x.forum);
    LeaveForum(server, x.forum, slot, SessionEnd::Left, 0);
    std::string text = "<p class=\"gb-notice\" role=\"status\">You left " +
                       EscapeHtml(forumName) + ".</p>\r\n";
    if (const EndedSession* ended = FindEndedSession(server, x.Key)) {
      text.append(WayBackForm(server, ended->Name, ended->SexAge, x.Message));
    }
    AnswerNotice(x, text, "Left");
    return;
  }
  CaptureUserAgent(server, x.forum, x.User_ID, x.request);
  UpdateParticipant(server, x.forum, x.Index, participant.Name, x.User_ID, x.SexAge);

  std::string notice;
  if (!x.Message.empty() && !StoredBefore(participant, x.Page)) {
    const TypedMessage typed = ReadTypedMessage(x.Message);
    if (!AdmitPost(server, participant, VisitorAddress(server, x.Index))) {
      notice = FloodNotice(server.settings);
    } else if (typed.Command != RoomCommand::None) {
      notice = RunRoomCommand(x, slot, typed);
    } else if (typed.Kind != MessageKind::Private) {
      notice = Post(x, slot, typed.Text, typed.Kind, nullptr);
    } else if (typed.Incomplete) {
      notice = "To send a private message, type /msg NAME text (a name with blanks in double "
               "quotes).";
    } else if (const int to = SlotNamed(server, x.forum, typed.Recipient); to == 0) {
      notice = "No one named &quot;" + EscapeHtml(typed.Recipient) + "&quot; is in this forum.";
    } else {
      notice = Post(x, slot, typed.Text, MessageKind::Private, &SlotOf(server, x.forum, to));
    }
  }
  // What was not stored goes back into the box, and the page may send it again.
  if (!notice.empty() && !participant.StoredPages.empty() &&
      participant.StoredPages.back() == x.Page) {
    participant.StoredPages.pop_back();
  }
  AnswerPage(x, slot, ToInt32(LeadingNumber(x.LastRead)), notice,
             notice.empty() ? std::string_view() : std::string_view(x.Message));
}

std::optional<Exchange> ReadExchange(Server& server, std::int16_t Index, std::string_view request) {
  std::optional<std::vector<std::string>> fields = ReadFormFields(request, ChatFieldNames);
  if (!fields) return std::nullopt;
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
  x.Leave = !OptionalField(request, "Leave").empty();
  if (x.User_ID == NewcomerId) {
    x.Password = OptionalField(request, "Password");
    if (Index != 0) x.Address = VisitorAddress(server, Index);
  }
  return x;
}

}  // namespace

void ConversationExchange(Server& server, std::int16_t Index, std::string_view request) {
  std::optional<Exchange> read = ReadExchange(server, Index, request);
  if (!read) return;
  Exchange& x = *read;
  const std::int16_t forum = x.forum;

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
