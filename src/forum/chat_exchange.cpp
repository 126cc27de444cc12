#include "forum/chat_exchange.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/text_forms.h"
#include "forum/admission.h"
#include "forum/flood_control.h"
#include "forum/form_fields.h"
#include "forum/message_store.h"
#include "forum/participants.h"
#include "history/history.h"
#include "net/visitor_address.h"
#include "pages/forum_page.h"
#include "pages/login_pages.h"
#include "server/answers.h"
#include "stats/activity_log.h"

namespace gabbleton {

namespace {

// PostFieldNames entries 1..9, in the order they are read.
constexpr std::array<std::string_view, 9> PostFieldNames = {
    "Forum_ID", "UserName", "LastRead", "Message", "User_ID",
    "IconURL",  "Private",  "Time",     "SexAge"};

enum Field : std::size_t {
  ForumIdField,
  UserNameField,
  LastReadField,
  MessageField,
  UserIdField,
  IconUrlField,
  PrivateField,
  TimeField,
  SexAgeField,
};

constexpr std::string_view NewcomerId = "-1";
constexpr std::string_view NewUserTime = "NEWUSER";
constexpr std::string_view EnteringMessage = "...has entered the Forum";
constexpr std::string_view UserAgentHeader = "User-Agent:";

Participant& ParticipantAt(Server& server, double forum, std::int32_t slot) {
  const std::int32_t forumId = ToInt32(forum);
  if (forumId < 0 || static_cast<std::size_t>(forumId) >= server.state.ForumParticipants.size() ||
      !HasSlot(server.state.ForumParticipants[static_cast<std::size_t>(forumId)], slot)) {
    throw Failure("Subscript out of range");
  }
  return server.state.ForumParticipants[static_cast<std::size_t>(forumId)]
      .Slots[static_cast<std::size_t>(slot)];
}

// Whether the page may speak for its slot: not once its participant was
// kicked, until a newcomer takes the slot. (Who holds a slot is proved only
// in conversation mode, by its session key.)
bool PageOfAParticipant(Server& server, double forum, std::string_view User_ID) {
  const std::int32_t slot = ReadUserId(User_ID);
  if (slot < 1) return true;  // the registry reports it as before
  const std::int32_t forumId = ToInt32(forum);
  if (forumId < 0 || static_cast<std::size_t>(forumId) >= server.state.ForumParticipants.size() ||
      !HasSlot(server.state.ForumParticipants[static_cast<std::size_t>(forumId)], slot)) {
    return true;
  }
  return !ParticipantAt(server, forum, slot).Kicked;
}

// Answers a newcomer who may not enter with the notice that says why.
bool Admitted(Server& server, std::int16_t forum, std::int16_t Index, std::string_view UserName) {
  const Admission admission = AdmitNewcomer(server, forum, UserName, VisitorAddress(server, Index));
  if (admission == Admission::Admitted) return true;
  const std::string notice = admission == Admission::NameOfTheOperator
                                 ? NameInUsePage(server, UserName)
                                 : AddressSharePage(server);
  SendResponse(server, FramedResponse(server.state.HttpHeaderPrefix, notice), Index);
  return false;
}

// Steps 10 to 12: the rows of the messages the browser has not been shown,
// on a page that carries the participant's slot, sent; a notice goes above
// the rows.
void SendForumPage(Server& server, std::int16_t Index, std::int16_t forum,
                   const std::string& UserName, std::int16_t userId, std::int32_t lastRead,
                   const std::string& notice) {
  const MessageListing rows = ListMessages(server, forum, lastRead);
  if (!HasSlot(server.state.ForumParticipants[static_cast<std::size_t>(forum)], userId)) {
    throw Failure("Subscript out of range");
  }
  std::string page =
      notice.empty()
          ? BuildForumPage(server, forum, rows.Newest, UserName, userId, rows)
          : BuildForumPage(server, forum, rows.Newest, UserName, userId,
                           notice + BuildMessageRows(server, forum, lastRead).Rows);
  SendResponse(server, std::move(page), Index);
}

}  // namespace

// When the participant's slot holds no User-Agent text yet, it
// takes the rest of the request's "User-Agent:" line after the colon and
// the one character behind it.
void CaptureUserAgent(Server& server, double forum, std::string_view User_ID,
                      std::string_view request) {
  const std::int32_t forumId = ToInt32(forum);
  if (forumId < 0 || forumId >= StoreForums ||
      static_cast<std::size_t>(forumId) >= server.state.ForumParticipants.size()) {
    throw Failure("Subscript out of range");
  }
  // A slot the registry lacks is a Failure, as UpdateParticipant's is.
  Participant& participant = ParticipantAt(server, forum, ReadUserId(User_ID));
  if (!participant.UserAgent.empty()) return;

  // Positions from 0; lengths are differences of positions, as in the rule.
  const std::size_t header = request.find(UserAgentHeader);
  if (header == std::string_view::npos) return;  // the field stays empty
  const std::size_t lineEnd = request.find(CrLf, header);
  // With no CrLf behind it there is no end position, so the length is
  // negative too.
  const std::int64_t end = lineEnd == std::string_view::npos
                               ? -1
                               : static_cast<std::int64_t>(lineEnd);
  const std::int64_t length = end - static_cast<std::int64_t>(header) - 12;
  if (length < 0) throw Failure("Invalid procedure call or argument");
  participant.UserAgent =
      std::string(request.substr(header + 12, static_cast<std::size_t>(length)));
}

void ChatExchange(Server& server, std::int16_t Index, std::string_view request) {
  // 1. The nine fields; a missing one drops the request: nothing is sent
  // and the connection is left open for the time limit.
  std::optional<std::vector<std::string>> fields = ReadFormFields(request, PostFieldNames);
  if (!fields) return;
  // Visitor text is cut at its bounds before any step stores or shows it.
  BoundVisitorText((*fields)[UserNameField], UserNameBound);
  BoundVisitorText((*fields)[MessageField], MessageBound);
  BoundVisitorText((*fields)[IconUrlField], IconUrlBound);
  BoundVisitorText((*fields)[SexAgeField], SexAgeBound);
  const std::string& Forum_ID = (*fields)[ForumIdField];
  const std::string& UserName = (*fields)[UserNameField];
  const std::string& LastRead = (*fields)[LastReadField];
  const std::string& Message = (*fields)[MessageField];
  std::string User_ID = (*fields)[UserIdField];
  const std::string& IconURL = (*fields)[IconUrlField];
  const std::string& Private = (*fields)[PrivateField];
  const std::string& Time = (*fields)[TimeField];
  const std::string& SexAge = (*fields)[SexAgeField];

  // 2. The forum, converted at each use: 16 bits for the calls, 32 bits for
  // the registry cell of step 6.
  const double forum = LeadingNumber(Forum_ID);

  // 3. Full log, before the tests of steps 4 and 5.
  if (server.settings.LogSetting == 0 && User_ID != NewcomerId) {
    ProcessLog(server, ToInt16(forum), UserName, Index, FullLog,
               ToInt16(LeadingNumber(User_ID)));
  }

  // 4. Idle test against the Time of the page the request was posted from.
  if (Time != NewUserTime &&
      SecondsBetween(std::string_view(Time), server.clock.Now()) > server.settings.IdleLimit) {
    SendResponse(server, FramedResponse(server.state.HttpHeaderPrefix, TimedOutPage(server)), Index);
    return;
  }

  // 5. A name is needed.
  if (UserName.empty()) {
    SendResponse(server, FramedResponse(server.state.HttpHeaderPrefix, UserNamePage(server)), Index);
    return;
  }

  // A kicked participant's page stores nothing.
  const bool newcomer = User_ID == NewcomerId;
  if (!newcomer && !PageOfAParticipant(server, forum, User_ID)) {
    SendResponse(server, FramedResponse(server.state.HttpHeaderPrefix, TimedOutPage(server)), Index);
    return;
  }
  // A newcomer may not take the operator's name, nor more than its
  // address's share of the forum.
  if (newcomer && !Admitted(server, ToInt16(forum), Index, UserName)) return;

  // 6. User-Agent capture for a participant who holds a slot.
  if (!newcomer) CaptureUserAgent(server, forum, User_ID, request);

  // 7. Register or refresh; a newcomer's User_ID becomes its slot number.
  UpdateParticipant(server, ToInt16(forum), Index, UserName, User_ID, SexAge);
  if (User_ID == NewcomerId) {
    SendResponse(server, FramedResponse(server.state.HttpHeaderPrefix, ForumFullPage(server)), Index);
    return;
  }

  // 8. Handlers run to their end: nothing else runs between registering
  // and storing.

  // 9. Store the typed message, or a newcomer's entering message; what a
  // participant posts beyond the flood limit is not stored.
  const double lastRead = LeadingNumber(LastRead);
  std::string notice;
  if (!Message.empty() || lastRead == 0) {
    const std::string_view text = lastRead == 0 ? EnteringMessage : std::string_view(Message);
    const std::int16_t slot = ToInt16(LeadingNumber(User_ID));
    if (newcomer || AdmitPost(server, ParticipantAt(server, forum, slot),
                              VisitorAddress(server, Index))) {
      AddForumMessage(server, Index, ToInt16(forum), UserName, text, IconURL, Private, slot);
      // Should the commit at the turn's end fail, the same page tells so.
      const auto refused = [&server, Index, forum = ToInt16(forum), name = UserName,
                            userId = ToInt16(LeadingNumber(User_ID)), lastRead] {
        SendForumPage(server, Index, forum, name, userId, ToInt32(lastRead),
                      NoticeRow(HistoryRefusalText));
      };
      if (!KeepNewestMessageInTurn(server, ToInt16(forum), Index, refused)) {
        notice = NoticeRow(HistoryRefusalText);
      }
    } else {
      notice = NoticeRow(FloodNotice(server.settings));
    }
  }

  SendForumPage(server, Index, ToInt16(forum), UserName, ToInt16(LeadingNumber(User_ID)),
                ToInt32(lastRead), notice);
}

}  // namespace gabbleton
