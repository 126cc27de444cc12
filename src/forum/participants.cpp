#include "forum/participants.h"

#include <algorithm>
#include <cstddef>

#include "common/text_forms.h"
#include "common/trim.h"
#include "conversation/conversation_settings.h"  // upward: a forum holds more participants in conversation mode
#include "conversation/sessions.h"  // upward: a participant dropped is told the session ended
#include "history/history.h"
#include "net/visitor_address.h"
#include "pages/escape.h"
#include "stats/activity_log.h"

namespace gabbleton {

namespace {

constexpr int FirstParticipantSlot = 1;

constexpr std::string_view TableOpening =
    "<TABLE BORDER=1><CAPTION ALIGN=CENTER><FONT SIZE=-1><I>Forum Participants</I></FONT>"
    "</CAPTION><TR>";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The registry of a forum id 0..100; Failure for any other id.
ForumRegistry& RegistryOf(Server& server, std::int16_t Forum) {
  if (Forum < 0 || Forum >= StoreForums ||
      static_cast<std::size_t>(Forum) >= server.state.ForumParticipants.size()) {
    throw Failure("Subscript out of range");
  }
  return server.state.ForumParticipants[static_cast<std::size_t>(Forum)];
}

}  // namespace

// LeadingNumber alone would read any garbage (and the
// empty text) as 0, which names slot 0. So the text, with blanks at either
// end passed over, must be a whole number as a whole: an optional sign and
// at least one digit, nothing else ("1", " 7 ", "+3", "-1", "007"). Every
// other text ("", "abc", "1x", "1.5", "1 2", "&H1", "1e1") is a Failure.
std::int32_t ReadUserId(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), IsDigit)) {
    throw Failure("Type mismatch: User_ID is no number");
  }
  return ToInt32(LeadingNumber(text));
}


void UpdateParticipant(Server& server, std::int16_t Forum, std::int16_t Index,
                       std::string_view UserName, std::string& User_ID, std::string_view SexAge) {
  ServerState& state = server.state;
  ForumRegistry& registry = RegistryOf(server, Forum);
  const std::int32_t id = ReadUserId(User_ID);

  if (id != -1) {
    // Known participant. Slot 0 is the forum's summary; its last activity
    // is never read, so refreshing it is harmless.
    if (!HasSlot(registry, id)) throw Failure("Subscript out of range");
    registry.Slots[static_cast<std::size_t>(id)].LastActivity = server.clock.Now();
    return;
  }

  // Newcomer: the lowest free slot, when there is one. A conversation-mode
  // forum adds slots as newcomers need them, up to its capacity.
  const int capacity = ParticipantCapacity(server.settings);
  for (int i = FirstParticipantSlot; i <= capacity; ++i) {
    if (!HasSlot(registry, i)) registry.Slots.resize(static_cast<std::size_t>(i) + 1);
    Participant& slot = registry.Slots[static_cast<std::size_t>(i)];
    if (!slot.NameText.empty()) continue;
    registry.Count += 1;
    slot.Kicked = false;
    slot.Address = VisitorAddress(server, Index);
    slot.NameText = std::string(UserName) + " [" + slot.Address + "]";
    const DateTime now = server.clock.Now();
    slot.LastActivity = now;
    slot.Entry = now;
    slot.SexAge = std::string(SexAge);
    User_ID = PatternText(i, "####");
    state.TotalVisitors += 1;
    state.CurrentVisitors += 1;
    if (LeadingNumber(registry.Peak) < registry.Count) registry.Peak = PlainText(registry.Count);
    break;
  }
  // A full forum registers nothing and leaves User_ID "-1"; either way the
  // table is rebuilt, which may free the slots of idle participants. A
  // conversation page shows no table and the tick expires the idle, so
  // there a forum of thousands rebuilds it only when it was found full.
  if (!ConversationOn(server.settings) || User_ID == "-1") {
    registry.Table = BuildParticipantsTable(server, Forum);
  }
}

DateTime ActivityMoment(const Participant& participant, DateTime now) {
  if (participant.Streams > 0) return now;
  return std::max(participant.LastActivity, participant.StreamClosed);
}

std::string BuildParticipantsTable(Server& server, std::int16_t Forum) {
  ServerState& state = server.state;
  ForumRegistry& registry = RegistryOf(server, Forum);

  std::string table(TableOpening);
  int column = 1;
  const int slots = static_cast<int>(registry.Slots.size());
  for (int i = FirstParticipantSlot; i < slots; ++i) {
    Participant& slot = registry.Slots[static_cast<std::size_t>(i)];
    if (slot.NameText.empty()) continue;  // free slots take no column

    const DateTime now = server.clock.Now();
    const std::int64_t idle = SecondsBetween(ActivityMoment(slot, now), now);
    // IdleLimit is read at each use: a change in the window applies at once.
    if (idle > server.settings.IdleLimit) {
      table.append("<TD><STRONG>").append(EscapeHtml(slot.NameText));
      table.append("</STRONG><BR>...has timed out<BR>(idle for more than ");
      table.append(PatternText(server.settings.IdleLimit, "###")).append(" seconds)</TD>");
      state.TotalVisitorSeconds +=
          static_cast<double>(SecondsBetween(slot.Entry, now) - server.settings.IdleLimit);
      state.CurrentVisitors -= 1;
      registry.Count -= 1;
      // The users log reads the slot's fields, so it is written before they
      // are cleared. It never lets a failure reach its caller.
      if (server.settings.LogSetting != 2) {
        const std::string nameText = slot.NameText;
        ProcessLog(server, Forum, nameText, 0, UsersLog, static_cast<std::int16_t>(i));
      }
      // A conversation page that comes back is told it was away too long.
      if (!slot.Id.empty()) {
        TellSessionEnded(server, Forum, i, SessionEnd::Expired, server.settings.IdleLimit);
        ForgetKeptParticipant(server, Forum, i);
      }
      slot = Participant{};
    } else {
      table.append("<TD><I>").append(EscapeHtml(TrimSpaces(slot.NameText)));
      table.append("</I><BR>Sex/Age:").append(EscapeHtml(slot.SexAge));
      table.append("<BR>Idle: ").append(PatternText(static_cast<double>(idle), "#,##0"));
      table.append(" seconds</TD>");
    }

    if (column == 3) {
      column = 1;
      table.append("</TR><TR>");
    } else {
      ++column;
    }
  }
  table.append("</TR></TABLE>");
  return table;
}

void RebuildParticipantsTables(Server& server) {
  // The count of listed forums is read once; the store has ids 0..100 only.
  const std::size_t listed =
      std::min<std::size_t>(server.settings.ForumsList.size(), StoreForums);
  for (std::size_t forum = 0; forum < listed; ++forum) {
    const auto id = static_cast<std::int16_t>(forum);
    std::string table = BuildParticipantsTable(server, id);
    server.state.ForumParticipants[forum].Table = std::move(table);
  }
}

}  // namespace gabbleton
