#include "conversation/live_frame.h"

#include "common/trim.h"
#include "conversation/notices.h"
#include "server/listener_registry.h"

namespace gabbleton {

std::string ConversationCharset(const ServerSettings& settings) {
  const std::string_view charset = TrimSpaces(settings.Charset);
  return charset.empty() ? std::string("utf-8") : std::string(charset);
}

namespace {

// Newest first without a script: the list is laid out bottom up, so each
// row written at its end shows at the top. The people come below the rows,
// under their own heading, each entry hidden by the line that replaces it. Rows look as the page's list
// does in the theme (private rows and actions marked), in the reader's
// colour scheme, as the page around the frame declares it too.
constexpr std::string_view FrameStyle =
    "<style>:root{color-scheme:light dark;--line:#d5dbe2;--muted:#555e6a;--accent:#0a5cc7;"
    "--on-accent:#fff;--tint:#eaf2fd;--private:#6b2fb3;--private-bg:#f4eefc;--on-private:#fff;"
    "--warn:#b54708;--warn-bg:#fff4e6;--focus:#d9480f}"
    "@media (prefers-color-scheme:dark){:root{--line:#2e3640;--muted:#a5afbb;--accent:#6aa8ff;"
    "--on-accent:#061223;--tint:#152338;--private:#c7a4ff;--private-bg:#221a30;"
    "--on-private:#1a0d2e;--warn:#ffb067;--warn-bg:#2a1d10;--focus:#ffa94d}}"
    "body{margin:0;font:1rem/1.5 system-ui,sans-serif;background:Canvas;color:CanvasText}"
    ".gb-hidden{position:absolute;width:1px;height:1px;overflow:hidden;clip:rect(0 0 0 0)}"
    "li.gb-busy{font-style:italic;order:1}"
    "li.gb-people-head{order:-1;border-top-width:2px}li.gb-people-head h2{font-size:1rem;margin:0}"
    "li.gb-person{order:-2;padding:.25rem .75rem}li.gb-people-more{order:-3}"
    ".gb-here,.gb-idle{color:var(--muted);font-size:.875rem}.gb-number{color:var(--muted);"
    "font-size:.875rem;font-variant-numeric:tabular-nums}.gb-member .gb-name::after{content:"
    "\" (member)\";font-weight:400;color:var(--muted);font-size:.875rem}"
    ".gb-moderator .gb-name::after{content:\" (moderator)\"}"
    "ol{list-style:none;margin:0;padding:0;display:flex;flex-direction:column-reverse;"
    "justify-content:flex-end}li{padding:.5rem .75rem;border-top:1px solid var(--line);"
    "overflow-wrap:anywhere}time{float:right;margin:0 0 0 .75rem;color:var(--muted);"
    "font-size:.875rem;font-variant-numeric:tabular-nums}.gb-name{font-weight:650}"
    ".gb-mark{display:inline-block;font-size:.875rem;font-weight:600;padding:0 .5rem;"
    "border-radius:999px;background:var(--accent);color:var(--on-accent)}"
    ".gb-new{background:var(--tint);box-shadow:inset 4px 0 var(--accent)}"
    ".gb-private{background:var(--private-bg);box-shadow:inset 4px 0 var(--private)}"
    ".gb-private .gb-mark{background:var(--private);color:var(--on-private)}"
    ".gb-action .gb-text{font-style:italic}"
    ".gb-mention{background:var(--warn-bg);box-shadow:inset 6px 0 var(--warn);outline:2px solid var(--warn);outline-offset:-2px}"
    ".gb-mention .gb-mention-mark{background:var(--warn);color:var(--warn-bg)}"
    ".gb-ended{background:var(--warn-bg);box-shadow:inset 4px 0 var(--warn);font-weight:500}"
    ".gb-ended form,.gb-ended p{display:inline;margin:0 0 0 .5rem}"
    ":focus-visible{outline:3px solid var(--focus);outline-offset:2px}</style>";

std::string DocumentHead(const Server& server, std::string_view title) {
  std::string head = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"";
  head.append(ConversationCharset(server.settings)).append("\">");
  head.append("<title>").append(title).append("</title><base target=\"_top\">");
  head.append(FrameStyle).append("</head><body><main><h1 class=\"gb-hidden\">");
  head.append(title).append("</h1>");
  return head;
}

}  // namespace

std::string RefreshHeader(int seconds, std::string_view address) {
  std::string line = "Refresh: " + PlainText(seconds);
  if (!address.empty()) line.append("; url=").append(address);
  return line.append("\r\n");
}

// Each says what happened and how the list keeps up from now on, in a line
// of its own that a page's script can show above its list. Shown at the top
// of the frame's bottom-up list whatever rows follow it.
std::string MovedLine(std::string_view liveHere) {
  std::string line = "<li id=\"gb-moved\" class=\"gb-busy\"><div role=\"status\">";
  line.append("<span class=\"gb-why\">This conversation is open in more than ").append(PlainText(StreamsPerParticipant));
  line.append(" pages: live updates moved to the newest of them, and this list refreshes every ");
  line.append("10 seconds.</span>");
  if (!liveHere.empty()) {
    line.append(" <a class=\"gb-live-here\" target=\"_self\" href=\"").append(liveHere);
    line.append("\">Make this page live again</a>");
  }
  return line.append("</div></li>\n");
}

std::string FrameDocumentStart(const Server& server, FrameFallback fallback,
                               std::string_view liveHere) {
  std::string start = DocumentHead(server, "Messages");
  switch (fallback) {
    case FrameFallback::None:
      return start.append("<ol class=\"gb-live\" aria-live=\"polite\">\n");
    case FrameFallback::Busy:
      start.append("<ol class=\"gb-live gb-busy\" aria-live=\"polite\">\n");
      return start.append("<li id=\"gb-busy\" class=\"gb-busy\"><div role=\"status\">Live updates "
                          "are busy just now: this list refreshes every 10 seconds.</div></li>\n");
    case FrameFallback::Moved:
      start.append("<ol class=\"gb-live gb-busy\" aria-live=\"polite\">\n");
      return start.append(MovedLine(liveHere));
  }
  return start;
}

std::string EndedFrame(Server& server, std::string_view endingLine) {
  std::string page = DocumentHead(server, "Session ended");
  page.append("<ol class=\"gb-live\">\n").append(endingLine).append(FrameDocumentEnd);
  return page;
}

std::string SessionEndedFrame(Server& server) {
  std::string page = DocumentHead(server, "Session ended");
  page.append(SessionEndedText(server)).append("</main></body></html>\n");
  return page;
}

}  // namespace gabbleton
