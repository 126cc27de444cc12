#include "conversation/older_messages.h"

#include <array>
#include <optional>
#include <vector>

#include "common/text_forms.h"
#include "conversation/conversation_page.h"
#include "conversation/member_entry.h"
#include "conversation/names.h"
#include "conversation/notices.h"
#include "conversation/rows.h"
#include "conversation/session_keys.h"
#include "conversation/theme_marks.h"
#include "forum/form_fields.h"
#include "forum/participants.h"
#include "history/history.h"
#include "server/answers.h"

namespace gabbleton {

namespace {

constexpr std::string_view OlderPath = "GET /Older.X?";

// The reader, by its stream key (the page's links carry no posting key),
// and the position to page back from.
struct OlderRequest {
  std::int16_t forum = -1;
  std::int16_t slot = -1;
  std::int32_t before = 0;
};

std::optional<OlderRequest> ReadOlderRequest(Server& server, std::string_view request) {
  const std::size_t start = OlderPath.size();
  const std::size_t end = request.find_first_of(" \r\n", start);
  const std::string_view query =
      request.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  constexpr std::array<std::string_view, 4> names = {"Forum_ID", "User_ID", "Key", "Before"};
  const auto fields = ReadFormFields(query, names);
  if (!fields) return std::nullopt;
  try {
    const std::int32_t forum = ReadUserId((*fields)[0]);
    const std::int32_t slot = ReadUserId((*fields)[1]);
    if (forum < 0 || forum >= StoreForums || slot < 1 ||
        static_cast<std::size_t>(forum) >= server.state.ForumParticipants.size() ||
        !HasSlot(server.state.ForumParticipants[forum], slot)) {
      return std::nullopt;
    }
    if (!ProvesListenKey(server.state.ForumParticipants[forum].Slots[slot], (*fields)[2])) {
      return std::nullopt;
    }
    return OlderRequest{static_cast<std::int16_t>(forum), static_cast<std::int16_t>(slot),
                        ToInt32(LeadingNumber((*fields)[3]))};
  } catch (const Failure&) {
    return std::nullopt;
  }
}

}  // namespace

bool IsOlderRequest(std::string_view request) { return request.starts_with(OlderPath); }

std::string OlderMessagesLink(const Server& server, std::int16_t forum, std::int16_t slot,
                              std::int32_t before) {
  if (!server.history || before <= 1) return {};
  const Participant& participant = server.state.ForumParticipants[forum].Slots[slot];
  std::string link = "<p class=\"gb-older\"><a href=\"Older.X?Forum_ID=";
  link.append(PlainText(forum)).append("&amp;User_ID=").append(PlainText(slot));
  link.append("&amp;Key=").append(participant.ListenKey);
  link.append("&amp;Before=").append(PlainText(before));
  link.append("\" target=\"_blank\">Older messages</a></p>\n");
  return link;
}

void AnswerOlderMessages(Server& server, int connection, std::string_view request) {
  const std::string& prefix = server.state.HttpHeaderPrefix;
  const std::optional<OlderRequest> older = ReadOlderRequest(server, request);
  if (!older || !server.history) {
    SendResponse(server,
                 FramedResponse(prefix, NoticePage(server, SessionEndedText(server), "Session ended")),
                 connection);
    return;
  }
  const Participant& reader = server.state.ForumParticipants[older->forum].Slots[older->slot];
  const std::string forumName = ForumName(server, older->forum);
  const std::optional<std::vector<StoredMessage>> read =
      OlderPage(server, older->forum, older->before);
  if (!read) {
    SendResponse(server,
                 FramedResponse(prefix, NoticePage(server,
                                                   "<p class=\"gb-notice\" role=\"alert\">Older "
                                                   "messages cannot be read from the history file "
                                                   "just now; please try again in a moment.</p>\r\n",
                                                   "Older messages")),
                 connection);
    return;
  }
  const std::vector<StoredMessage>& messages = *read;
  const DateTime now = server.clock.Now();
  std::string body = "<section class=\"gb-messages\" aria-labelledby=\"gb-messages-title\">";
  body.append("<h2 id=\"gb-messages-title\">Older messages</h2>\n<ol class=\"gb-list\">\n");
  std::int32_t oldest = 0;
  const std::string readerName = FoldedName(reader.Name);
  const bool numbered = EnteredAsModerator(server, reader.Id);
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    oldest = it->Number;
    if (!VisibleTo(*it, reader.Id)) continue;
    const std::string author = MemberMarks(server, it->AuthorId);
    body.append(ConversationRow(*it, now,
                                {.Mention = MentionsReader(*it, readerName, reader.Id),
                                 .Numbered = numbered,
                                 .Author = author}));
  }
  if (messages.empty()) body.append("<li class=\"gb-row\">No older messages are kept.</li>\n");
  body.append("</ol></section>\n");
  if (messages.size() == OlderPageRows) {
    body.append(OlderMessagesLink(server, older->forum, older->slot, oldest));
  }
  SendResponse(server,
               FramedResponse(prefix, ConversationDocument(
                                          server, NameTheForum(server.state.ForumHeader[older->forum], forumName),
                                          body, server.state.ForumFooter[older->forum],
                                          forumName + ": older messages")),
               connection);
}

}  // namespace gabbleton
