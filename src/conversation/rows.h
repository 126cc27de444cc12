// Messages as the conversation page and its streams show them: one list
// item on a line of its own, with its time as a <time> element.
#pragma once

#include <string>
#include <string_view>

#include "server/state.h"

namespace gabbleton {

// Whether the reader holding this session key sees the message: a private
// message only its author and its recipient, a removed one nobody.
bool VisibleTo(const StoredMessage& message, std::string_view readerKey);

// The row of one message, ending with a line feed. A row marked new says so
// in words, for readers and screen readers alike; one posted on another day
// than `now` shows its date. A visitor's web addresses are links. A row that
// mentions its reader carries the class gb-mention and says so in words;
// only that reader's page and streams get this variant.
std::string ConversationRow(const StoredMessage& message, bool markedNew, DateTime now,
                            bool mentioned = false);

// Whether the message names the reader, whose name is given folded
// (FoldedName), as a whole word; the reader's own messages never do.
bool MentionsReader(const StoredMessage& message, std::string_view foldedName,
                    std::string_view readerId);

// ISO 8601 with the server's UTC offset ("2026-12-17T09:05:07+01:00"), and
// the hh:mm the row shows.
std::string IsoTimeText(DateTime t);
std::string ClockText(DateTime t);
// What a row shows of its time: hh:mm, with "16 Dec" before it on another day.
std::string PostedText(DateTime t, DateTime now);

}  // namespace gabbleton
