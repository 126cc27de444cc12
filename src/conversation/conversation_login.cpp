#include "conversation/conversation_login.h"

#include <array>

#include "common/text_forms.h"
#include "common/trim.h"
#include "conversation/conversation_settings.h"
#include "conversation/members.h"
#include "conversation/names.h"
#include "conversation/notices.h"
#include "conversation/session_keys.h"
#include "forum/admission.h"
#include "pages/escape.h"

namespace gabbleton {

namespace {

void AppendHidden(std::string& page, std::string_view name, std::string_view value) {
  page.append("<input type=\"hidden\" name=\"").append(name).append("\" value=\"");
  page.append(value).append("\">");
}

// The start values of the chat fields, as the forum page's login carries
// them; the message is a line carried over from an ended session, if any.
void AppendChatStartFields(std::string& page, std::string_view message = {}) {
  AppendHidden(page, "LastRead", "0");
  AppendHidden(page, "Message", message);
  constexpr std::array<std::array<std::string_view, 2>, 4> fields{{
      {"User_ID", "-1"},
      {"IconURL", ""},
      {"Private", ""},
      {"Time", "NEWUSER"},
  }};
  for (const auto& [name, value] : fields) AppendHidden(page, name, value);
}

void AppendSexChoice(std::string& page, std::string_view id, std::string_view value,
                     std::string_view label, bool checked) {
  page.append("<input type=\"radio\" id=\"").append(id).append("\" name=\"Sex\" value=\"");
  page.append(value).append(checked ? "\" checked>" : "\">");
  page.append("<label for=\"").append(id).append("\">").append(label).append("</label> ");
}

}  // namespace

std::string ConversationLoginPage(Server& server, std::string_view action) {
  std::string body = "<form method=\"post\" class=\"gb-login\" action=\"";
  body.append(action).append("/UserLogin.X\">\n");
  body.append("<p><label for=\"gb-name\">Name (Required):</label> <input id=\"gb-name\" "
              "name=\"UserName\" maxlength=\"25\" size=\"25\" value=\"\" required "
              "autocomplete=\"nickname\"></p>\n");
  body.append("<fieldset><legend>Gender (Optional):</legend> ");
  AppendSexChoice(body, "gb-sex-m", "M", "Male", false);
  AppendSexChoice(body, "gb-sex-f", "F", "Female", false);
  AppendSexChoice(body, "gb-sex-n", "??", "Not Telling", true);
  body.append("</fieldset>\n");
  body.append("<p><label for=\"gb-age\">Age (Optional):</label> <input id=\"gb-age\" "
              "name=\"Age\" maxlength=\"2\" size=\"2\" value=\"\" inputmode=\"numeric\"></p>\n");
  AppendChatStartFields(body);
  body.append("\n<p><input type=\"submit\" value=\"Choose a Forum\"></p></form>\n");
  return NoticePage(server, body, "Gabbleton");
}

std::string ConversationSelectionPage(Server& server, std::string_view action,
                                      std::string_view userName, std::string_view sexAge,
                                      std::string_view typed) {
  // The name as others will read it: blanks around it dropped, and one that
  // shows nothing or holds controls refused before any forum is offered.
  const std::string trimmed = TrimmedName(userName);
  if (const std::string why = NameRefusal(trimmed, IsUtf8Charset(server.settings)); !why.empty()) {
    std::string text = "<p class=\"gb-notice\" role=\"alert\">";
    text.append(why).append("</p><p><a href=\"").append(LoginFormLink(server));
    text.append("\">Forum Selection form to choose another name.</a></p>\r\n");
    return NoticePage(server, text, "Name refused");
  }
  userName = trimmed;
  const std::string carried = EscapeHtml(typed);
  const std::string token = NewSessionKey();
  std::string body = "<table class=\"gb-forums\"><caption>Forums</caption><thead><tr>"
                     "<th scope=\"col\">Forum Name</th><th scope=\"col\">Current Users</th>"
                     "<th scope=\"col\">Enter</th></tr></thead><tbody>\n";
  const std::size_t forums = server.settings.ForumsList.size();
  const int capacity = ParticipantCapacity(server.settings);
  std::string problem;
  const auto members = LoadMembers(server, problem);
  const bool member = members && MemberNamed(*members, userName);
  for (std::size_t forum = 0; forum < forums; ++forum) {
    const std::string_view name = TrimSpaces(server.settings.ForumsList[forum]);
    const int users =
        forum < server.state.ForumParticipants.size() ? server.state.ForumParticipants[forum].Count : 0;
    body.append("<tr><td>").append(name).append("</td><td>").append(PlainText(users));
    // Said before anyone tries: a full forum turns newcomers away until someone leaves.
    if (users >= capacity) body.append(" <strong class=\"gb-full\">(full)</strong>");
    body.append("</td><td><form method=\"post\" action=\"").append(action).append("/Forum.X\">");
    AppendHidden(body, "Forum_ID", PlainText(static_cast<std::int64_t>(forum)));
    AppendHidden(body, "UserName", EscapeHtml(userName));
    AppendHidden(body, "SexAge", EscapeHtml(sexAge));
    AppendHidden(body, "Page", token);
    // A member's name enters with its password, typed here and posted with
    // the entry only: it is never put in a page.
    if (member) {
      const std::string id = "gb-password-" + PlainText(static_cast<std::int64_t>(forum));
      body.append("<label for=\"").append(id).append("\">Password:</label> <input type=\"password\" id=\"");
      body.append(id).append("\" name=\"Password\" autocomplete=\"current-password\" required> ");
    }
    AppendChatStartFields(body, carried);
    body.append("<input type=\"submit\" value=\"Enter This Forum\"></form></td></tr>\n");
  }
  if (forums == 0) body.append("<tr><td colspan=\"3\">Error, no forums...</td></tr>\n");
  body.append("</tbody></table>\n");
  return NoticePage(server, body, "Choose a forum");
}

}  // namespace gabbleton
