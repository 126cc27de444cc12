// Messages as the conversation page and its streams show them: one list
// item on a line of its own, with its time as a <time> element.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/state.h"

namespace gabbleton {

// The lines the server stores on a participant's behalf.
inline constexpr std::string_view EnteringMessage = "...has entered the Forum";
inline constexpr std::string_view LeavingMessage = "...has left the Forum";
inline constexpr std::string_view RemovedMessageLine = "removed a message";

// Whether the reader holding this session key sees the message: a private
// message only its author and its recipient, a removed one nobody.
bool VisibleTo(const StoredMessage& message, std::string_view readerKey);

// How one reader sees a row. New: says so in words, for readers and screen
// readers alike. Mention: the row names its reader; it carries the class
// gb-mention and says so in words. Numbered: the reader is a moderator, who
// removes a message by its number. Author: the author's member classes
// (MemberMarks), the same for every reader.
struct RowMarks {
  bool New = false;
  bool Mention = false;
  bool Numbered = false;
  std::string_view Author{};
};

// The row of one message, ending with a line feed. One posted on another
// day than `now` shows its date. A visitor's web addresses are links.
std::string ConversationRow(const StoredMessage& message, DateTime now, const RowMarks& marks = {});

// Whether the message names the reader, whose name is given folded
// (FoldedName), as a whole word; the reader's own messages never do, nor
// the server's own lines ("...has entered the Forum").
bool MentionsReader(const StoredMessage& message, std::string_view foldedName,
                    std::string_view readerId);
// Whether the text is one the server writes on a participant's behalf.
bool IsServerLine(std::string_view text);

// The line a stream gets when message `number` is removed: it takes the
// row away, by the page's script or, in a frame without one, by a style.
std::string RemovalLine(std::int32_t number);

// ISO 8601 with the server's UTC offset ("2026-12-17T09:05:07+01:00"), and
// the hh:mm the row shows.
std::string IsoTimeText(DateTime t);
std::string ClockText(DateTime t);
// What a row shows of its time: hh:mm, with "16 Dec" before it on another day.
std::string PostedText(DateTime t, DateTime now);

}  // namespace gabbleton
