// The message store: each forum's bounded, numbered list of messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/server.h"

namespace gabbleton {

// Stores one message in a forum; rotates out the oldest message at the
// current limit (or at the store's capacity when the limit is above it).
// Index is the poster's connection slot (0 for the operator), UserID the
// poster's participant slot. Throws Failure before changing anything when
// the forum id, or a participant slot the display needs, is out of range.
void AddForumMessage(Server& server, std::int16_t Index, std::int16_t Forum_ID,
                     std::string_view UserName, std::string_view Message, std::string_view URL,
                     std::string_view XPrivate, std::int16_t UserID);

struct MessageRows {
  std::string Rows;           // message rows, "</TABLE>", the participants table
  std::int32_t Newest = 0;    // number of the newest message
};

// The rows of the messages numbered above LastRead, newest first.
MessageRows BuildMessageRows(const Server& server, std::int16_t Forum, std::int32_t LastRead);

// The same rows text read from the store in place: its length is known
// before anything is copied, so a page is built in one buffer. It points
// into the store and holds only until the store next changes.
struct MessageListing {
  const ForumMessageList* Messages = nullptr;
  std::size_t First = 0;  // no position before this one is listed
  std::int32_t LastRead = 0;
  bool AnyListed = false;
  const std::string* ParticipantsTable = nullptr;
  std::size_t Length = 0;   // characters of the whole rows text
  std::int32_t Newest = 0;  // number of the newest message
};
MessageListing ListMessages(const Server& server, std::int16_t Forum, std::int32_t LastRead);
void AppendMessageRows(std::string& out, const MessageListing& listing);

// The text as the message rows show it, when that differs from the text
// itself: visitor text escaped, the operator's as typed; empty otherwise.
std::string ShownTextFor(std::string_view Message, bool fromOperator);

// The operator's post from the Forum Detail tab: forumPosition is the
// selected entry of its forum list, -1 for none.
// False when the history file did not take it: it is then not stored.
bool AdministratorPost(Server& server, int forumPosition, std::string_view AdminUserName,
                       std::string_view AdminMessage);

// The operator's view of a forum: display, " - ", text and CrLf for each
// message, newest first.
std::string ForumActivityText(const Server& server, int forum);

}  // namespace gabbleton
