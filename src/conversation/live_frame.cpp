#include "conversation/live_frame.h"

#include "common/trim.h"
#include "conversation/notices.h"

namespace gabbleton {

std::string ConversationCharset(const ServerSettings& settings) {
  const std::string_view charset = TrimSpaces(settings.Charset);
  return charset.empty() ? std::string("utf-8") : std::string(charset);
}

namespace {

// Newest first without a script: the list is laid out bottom up, so each
// row written at its end shows at the top.
constexpr std::string_view FrameStyle =
    "<style>:root{color-scheme:light dark}body{margin:0;font:1rem/1.5 system-ui,sans-serif}"
    "ol{list-style:none;margin:0;padding:0;display:flex;flex-direction:column-reverse;"
    "justify-content:flex-end}li{padding:.25rem .5rem;overflow-wrap:anywhere}"
    ".gb-mark{font-weight:600}</style>";

std::string DocumentHead(const Server& server, std::string_view title, int refreshSeconds) {
  std::string head = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"";
  head.append(ConversationCharset(server.settings)).append("\">");
  if (refreshSeconds > 0) {
    head.append("<meta http-equiv=\"refresh\" content=\"").append(PlainText(refreshSeconds));
    head.append("\">");
  }
  head.append("<title>").append(title).append("</title><base target=\"_top\">");
  head.append(FrameStyle).append("</head><body>");
  return head;
}

}  // namespace

std::string FrameDocumentStart(const Server& server, int refreshSeconds) {
  std::string start = DocumentHead(server, "New messages", refreshSeconds);
  start.append("<ol class=\"gb-live\">\n");
  return start;
}

std::string SessionEndedFrame(Server& server) {
  std::string page = DocumentHead(server, "Session ended", 0);
  page.append(SessionEndedText(server)).append("</body></html>\n");
  return page;
}

}  // namespace gabbleton
