#include "conversation/sessions.h"

#include <vector>

#include "common/text_forms.h"
#include "conversation/conversation_settings.h"
#include "conversation/listeners.h"
#include "conversation/posting.h"
#include "conversation/rows.h"
#include "conversation/session_keys.h"
#include "forum/moderation.h"
#include "forum/participants.h"
#include "pages/escape.h"
#include "pages/login_pages.h"

namespace gabbleton {

namespace {

// Endings are remembered this long, and this many at most: enough for a
// page left open over lunch, bounded against a flood of short sessions.
constexpr std::int64_t EndingKeptSeconds = 3600;
constexpr std::size_t EndingsKept = 20000;

std::string AwayText(std::int64_t seconds) {
  if (seconds > 0 && seconds % 60 == 0) {
    const std::int64_t minutes = seconds / 60;
    return minutes == 1 ? std::string("1 minute") : PlainText(minutes) + " minutes";
  }
  return seconds == 1 ? std::string("1 second") : PlainText(seconds) + " seconds";
}

void AppendHidden(std::string& page, std::string_view name, std::string_view value) {
  page.append("<input type=\"hidden\" name=\"").append(name).append("\" value=\"");
  page.append(value).append("\">");
}

void Remember(Server& server, const std::string& id, const EndedSession& ended) {
  if (id.empty()) return;
  auto& endings = server.state.EndedSessions;
  if (endings.size() >= EndingsKept) ForgetOldEndings(server);
  if (endings.size() >= EndingsKept) return;
  endings[id] = ended;
}

}  // namespace

std::string EndingReason(SessionEnd why, std::int64_t awaySeconds) {
  switch (why) {
    case SessionEnd::Kicked: return "The operator removed you from this forum.";
    case SessionEnd::Banned: return "Your address is not admitted to this server.";
    case SessionEnd::Expired: return "You were away longer than " + AwayText(awaySeconds) + ".";
    case SessionEnd::Left: break;
  }
  return "You left this forum.";
}

void TellSessionEnded(Server& server, int forum, int slot, SessionEnd why,
                      std::int64_t awaySeconds) {
  const Participant& participant =
      server.state.ForumParticipants[static_cast<std::size_t>(forum)].Slots[static_cast<std::size_t>(slot)];
  const EndedSession ended{why, EndingReason(why, awaySeconds), participant.Name,
                           participant.SexAge, server.clock.Now()};
  Remember(server, participant.Id, ended);
  Remember(server, participant.ListenId, ended);
  FinishParticipantStreams(server, forum, slot, EndingLine(server, ended));
}

const EndedSession* FindEndedSession(const Server& server, std::string_view sentKey) {
  if (sentKey.empty() || server.state.EndedSessions.empty()) return nullptr;
  const auto found = server.state.EndedSessions.find(KeyDigest(sentKey));
  return found == server.state.EndedSessions.end() ? nullptr : &found->second;
}

std::string WayBackForm(Server& server, std::string_view name, std::string_view sexAge,
                        std::string_view typed) {
  const std::size_t slash = sexAge.find('/');
  const std::string_view sex = sexAge.substr(0, slash);
  const std::string_view age =
      slash == std::string_view::npos ? std::string_view() : sexAge.substr(slash + 1);
  const std::string shownName = EscapeHtml(name);
  std::string form = "<form method=\"post\" class=\"gb-way-back\" action=\"";
  form.append(LoginLinkBase(server.settings)).append("/UserLogin.X\">");
  AppendHidden(form, "UserName", shownName);
  AppendHidden(form, "Sex", EscapeHtml(sex));
  AppendHidden(form, "Age", age == "??" ? std::string() : EscapeHtml(age));
  if (!typed.empty()) {
    form.append("<p><label for=\"gb-message\">Your message, not sent:</label><br>");
    form.append("<textarea id=\"gb-message\" name=\"Message\" rows=\"3\" cols=\"40\">");
    form.append(EscapeHtml(typed)).append("</textarea></p>");
  }
  form.append("<button type=\"submit\">Enter again as ").append(shownName);
  form.append("</button></form>");
  return form;
}

std::string EndingLine(Server& server, const EndedSession& ended) {
  std::string line = "<li class=\"gb-ended\" id=\"gb-ended\"><div role=\"alert\"><span class=\"gb-reason\">";
  line.append(ended.Reason).append("</span> ");
  line.append(WayBackForm(server, ended.Name, ended.SexAge, {}));
  line.append("</div></li>\n");
  return line;
}

void LeaveForum(Server& server, int forum, int slot, SessionEnd why, std::int64_t awaySeconds) {
  StoreParticipantMessage(server, 0, static_cast<std::int16_t>(forum),
                          static_cast<std::int16_t>(slot), LeavingMessage, MessageKind::Said);
  RemoveParticipant(server, forum, slot, why, awaySeconds);
}

void ReleaseAbsentParticipants(Server& server) {
  if (!ConversationOn(server.settings)) return;
  const DateTime now = server.clock.Now();
  for (std::size_t forum = 0; forum < server.state.ForumParticipants.size(); ++forum) {
    std::vector<int> absent;
    const ForumRegistry& registry = server.state.ForumParticipants[forum];
    for (std::size_t slot = 1; slot < registry.Slots.size(); ++slot) {
      const Participant& p = registry.Slots[slot];
      if (p.NameText.empty() || p.Id.empty() || p.Streams > 0) continue;
      if (SecondsBetween(ActivityMoment(p, now), now) > AbsentSeconds) {
        absent.push_back(static_cast<int>(slot));
      }
    }
    for (const int slot : absent) {
      LeaveForum(server, static_cast<int>(forum), slot, SessionEnd::Expired, AbsentSeconds);
    }
  }
}

void ForgetOldEndings(Server& server) {
  const DateTime now = server.clock.Now();
  std::erase_if(server.state.EndedSessions, [now](const auto& entry) {
    return SecondsBetween(entry.second.When, now) > EndingKeptSeconds;
  });
}

}  // namespace gabbleton
