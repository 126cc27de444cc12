#include "conversation/notices.h"

#include <algorithm>

#include "common/trim.h"
#include "conversation/live_frame.h"
#include "pages/escape.h"
#include "pages/link_base.h"

namespace gabbleton {

namespace {

bool StartsDocument(std::string_view header) {
  constexpr std::string_view Tag = "<html";
  const auto it = std::search(header.begin(), header.end(), Tag.begin(), Tag.end(),
                              [](char a, char b) {
                                return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
                              });
  return it != header.end();
}

}  // namespace

std::string ConversationDocument(const Server& server, std::string_view header,
                                 std::string_view body, std::string_view footer,
                                 std::string_view title) {
  std::string page;
  const bool ownStart = !StartsDocument(header);
  if (ownStart) {
    page.append("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"");
    page.append(ConversationCharset(server.settings)).append("\">");
    page.append("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">");
    page.append("<meta name=\"color-scheme\" content=\"light dark\">");
    // The scheme's own colours, stated, so that links keep their contrast.
    page.append("<style>html{background:Canvas;color:CanvasText}</style>");
    page.append("<title>").append(EscapeHtml(title)).append("</title></head><body><main>");
    page.append("<h1>").append(EscapeHtml(title)).append("</h1>\n");
  }
  page.append(header).append(body).append(footer);
  if (ownStart) page.append("</main></body></html>\n");
  return page;
}

std::string NoticePage(Server& server, std::string_view body, std::string_view title) {
  return ConversationDocument(server, server.state.LoginHeader, body, server.state.LoginFooter,
                              title);
}

std::string LoginFormLink(Server& server) {
  return LinkBase(server.settings, "http://", server.sockets.LocalAddress(),
                  TrimSpaces(server.settings.PortNumber)) +
         "/Gabbleton/";
}

namespace {

std::string Notice(Server& server, std::string_view what, std::string_view linkText) {
  std::string text = "<p class=\"gb-notice\" role=\"alert\">";
  text.append(what).append("</p><p><a href=\"").append(LoginFormLink(server)).append("\">");
  text.append(linkText).append("</a></p>\r\n");
  return text;
}

}  // namespace

std::string SessionEndedText(Server& server) {
  return Notice(server, "Your session has ended.", "Forum Selection form to login again.");
}

std::string NameInUseText(Server& server, std::string_view name) {
  std::string what = "The name &quot;";
  what.append(EscapeHtml(name)).append("&quot; is in use in this forum.");
  return Notice(server, what, "Forum Selection form to choose another name.");
}

std::string AddressShareText(Server& server) {
  return Notice(server, "Too many participants of this forum come from your address.",
                "Forum Selection form to choose another forum.");
}

std::string ForumFullText(Server& server) {
  return Notice(server, "This forum is full.", "Forum Selection form to choose another forum.");
}

}  // namespace gabbleton
