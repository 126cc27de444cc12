#include "forum/message_store.h"

#include <algorithm>
#include <cstddef>

#include "common/text_forms.h"
#include "conversation/conversation_settings.h"  // upward: a forum keeps more messages in conversation mode
#include "conversation/listeners.h"  // upward: a stored message is published to the live streams
#include "history/history.h"
#include "net/visitor_address.h"
#include "pages/escape.h"

namespace gabbleton {

namespace {

constexpr std::int32_t LargestMessageNumber = 999999999;

constexpr std::string_view NoNewMessagesRow =
    "<TR><TD></TD><TD><CENTER><FONT SIZE=+2><I>No New Messages</I></FONT></CENTER></TD></TR>";

// Forum ids 0..100, each with its messages and its registry.
bool IsStoreForum(const ServerState& state, int forum) {
  return forum >= 0 && forum < StoreForums &&
         static_cast<std::size_t>(forum) < state.ForumMessages.size() &&
         static_cast<std::size_t>(forum) < state.ForumParticipants.size();
}

// The number of the message at position count; 0 when the forum holds none
// (the count never falls below 1, so this is only a guard).
std::int32_t NewestNumber(const ForumMessageList& messages) {
  return messages.empty() ? 0 : messages.back().Number;
}

constexpr std::string_view RowStart = "<TR><TD WIDTH=175>";
constexpr std::string_view RowMiddle = "</TD><TD>";
constexpr std::string_view RowEnd = "</TD></TR>";
constexpr std::string_view TableEnd = "</TABLE>";

// A private message of conversation mode is for two readers only, never
// for a forum page that everyone's exchange lists.
bool IsListed(const StoredMessage& message, std::int32_t LastRead) {
  return message.Number > LastRead && !message.Removed && message.PrivateTo.empty();
}

std::string_view ShownText(const StoredMessage& message) {
  return message.ShownText.empty() ? std::string_view(message.Text)
                                   : std::string_view(message.ShownText);
}

std::size_t RowLength(const StoredMessage& message) {
  return RowStart.size() + message.Display.size() + RowMiddle.size() +
         ShownText(message).size() + RowEnd.size();
}

// The HTML shown as a message's author. Visitor pieces are escaped so they
// never become markup; only the operator's own post (connection slot 0,
// XPrivate "ADMIN") keeps its name as typed.
std::string MessageDisplay(Server& server, std::int16_t Index, std::int16_t Forum_ID,
                           std::string_view UserName, std::int16_t UserID, bool fromOperator) {
  if (fromOperator) return std::string(UserName);
  const bool decorated = server.settings.ShowHostName == 1 && !UserName.starts_with("<I>");
  if (!decorated) return EscapeHtml(UserName);

  const ForumRegistry& registry = server.state.ForumParticipants[static_cast<std::size_t>(Forum_ID)];
  if (!HasSlot(registry, UserID)) throw Failure("Subscript out of range");
  const std::string& sexAge = registry.Slots[static_cast<std::size_t>(UserID)].SexAge;
  std::string display = "<STRONG>";
  display.append(EscapeHtml(UserName)).append(" (").append(EscapeHtml(sexAge));
  display.append(")</STRONG><br><Font Size=-2>(");
  display.append(VisitorAddress(server, Index)).append(")</font>");
  return display;
}

}  // namespace

std::string ShownTextFor(std::string_view Message, bool fromOperator) {
  if (fromOperator || Message.find_first_of("&<>\"") == std::string_view::npos) return {};
  std::string escaped = EscapeHtml(Message);
  if (escaped == Message) return {};  // only numeric character references
  return escaped;
}

void AddForumMessage(Server& server, std::int16_t Index, std::int16_t Forum_ID,
                     std::string_view UserName, std::string_view Message, std::string_view URL,
                     std::string_view XPrivate, std::int16_t UserID) {
  ServerState& state = server.state;
  if (!IsStoreForum(state, Forum_ID)) throw Failure("Subscript out of range");

  // Everything is settled before the store changes at all.
  std::int64_t number = static_cast<std::int64_t>(NewestNumber(state.ForumMessages[Forum_ID])) + 1;
  if (number > LargestMessageNumber) number = 1;
  const bool fromOperator = XPrivate == "ADMIN" && Index == 0;
  std::string display =
      MessageDisplay(server, Index, Forum_ID, UserName, UserID, fromOperator);
  std::string shown = ShownTextFor(Message, fromOperator);

  ForumMessageList& messages = state.ForumMessages[Forum_ID];
  const auto count = static_cast<std::int64_t>(messages.size());
  // The limit is the current setting, read at each call; the store never
  // grows beyond the capacity the last initialization gave it.
  const std::int64_t limit =
      std::min<std::int64_t>(StoreCapacity(server.settings), state.MessageCapacity);
  if (count >= limit && !messages.empty()) messages.pop_front();
  messages.push_back(StoredMessage{static_cast<std::int32_t>(number), std::move(display),
                                   std::string(Message), std::string(XPrivate), std::string(URL),
                                   fromOperator, false, std::move(shown)});
  // What conversation pages show of it: when, and the bare name.
  messages.back().Posted = server.clock.Now();
  messages.back().AuthorHtml = fromOperator ? std::string(UserName) : EscapeHtml(UserName);
}

MessageListing ListMessages(const Server& server, std::int16_t Forum, std::int32_t LastRead) {
  const ServerState& state = server.state;
  if (!IsStoreForum(state, Forum)) throw Failure("Subscript out of range");
  const ForumMessageList& messages = state.ForumMessages[Forum];

  MessageListing listing;
  listing.Messages = &messages;
  listing.LastRead = LastRead;
  listing.ParticipantsTable = &state.ForumParticipants[Forum].Table;
  listing.Newest = NewestNumber(messages);
  // Numbers rise by one from the oldest message to the newest, so the first
  // listed position follows from the numbers; only when they have started
  // again from 1 inside the store is every position looked at.
  const auto count = static_cast<std::int64_t>(messages.size());
  if (count > 0 && std::int64_t{messages.back().Number} - messages.front().Number == count - 1) {
    const std::int64_t first = std::int64_t{LastRead} - messages.front().Number + 1;
    listing.First = static_cast<std::size_t>(std::clamp<std::int64_t>(first, 0, count));
  }
  for (std::size_t i = listing.First; i < messages.size(); ++i) {
    if (!IsListed(messages[i], LastRead)) continue;
    listing.AnyListed = true;
    listing.Length += RowLength(messages[i]);
  }
  if (!listing.AnyListed) listing.Length = NoNewMessagesRow.size();
  listing.Length += TableEnd.size() + listing.ParticipantsTable->size();
  return listing;
}

void AppendMessageRows(std::string& out, const MessageListing& listing) {
  const ForumMessageList& messages = *listing.Messages;
  for (std::size_t i = messages.size(); i > listing.First; --i) {
    const StoredMessage& message = messages[i - 1];
    if (!IsListed(message, listing.LastRead)) continue;
    out.append(RowStart).append(message.Display).append(RowMiddle);
    out.append(ShownText(message)).append(RowEnd);
  }
  if (!listing.AnyListed) out.append(NoNewMessagesRow);
  out.append(TableEnd).append(*listing.ParticipantsTable);
}

MessageRows BuildMessageRows(const Server& server, std::int16_t Forum, std::int32_t LastRead) {
  const MessageListing listing = ListMessages(server, Forum, LastRead);
  MessageRows result;
  result.Rows.reserve(listing.Length);
  AppendMessageRows(result.Rows, listing);
  result.Newest = listing.Newest;
  return result;
}

bool AdministratorPost(Server& server, int forumPosition, std::string_view AdminUserName,
                       std::string_view AdminMessage) {
  // No selection (-1), or an entry beyond the store's forum ids: nothing happens.
  if (forumPosition < 0 || forumPosition >= StoreForums) return true;
  const auto forum = static_cast<std::int16_t>(forumPosition);
  AddForumMessage(server, 0, forum, AdminUserName, AdminMessage, "", "ADMIN", 0);
  if (!KeepNewestMessage(server, forum)) return false;
  if (ConversationOn(server.settings)) PublishNewestMessage(server, forum);
  return true;
}

std::string ForumActivityText(const Server& server, int forum) {
  std::string text;
  if (!IsStoreForum(server.state, forum)) return text;  // no such forum id: an empty view
  const ForumMessageList& messages = server.state.ForumMessages[forum];
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->Removed) continue;
    text.append(it->Display).append(" - ").append(it->Text).append(CrLf);
  }
  return text;
}

}  // namespace gabbleton
