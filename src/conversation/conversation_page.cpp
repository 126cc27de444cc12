#include "conversation/conversation_page.h"

#include <vector>

#include "common/text_forms.h"
#include "common/trim.h"
#include "conversation/conversation_settings.h"
#include "conversation/names.h"
#include "conversation/notices.h"
#include "conversation/member_entry.h"
#include "conversation/older_messages.h"
#include "conversation/people_list.h"
#include "conversation/rows.h"
#include "conversation/session_keys.h"
#include "conversation/theme_marks.h"
#include "forum/participants.h"
#include "pages/escape.h"
#include "pages/link_base.h"

namespace gabbleton {

namespace {

// Where JavaScript runs, the page reads its stream itself once it has
// loaded and puts the rows into its own list, so the tab does not stay
// "loading" for as long as the reader listens; without it the frame in
// <noscript> shows the conversation. Rows come one to a line; a row already
// shown is not shown twice. A stream that ends is opened again after 1, 2, 5,
// then every 10 seconds, asking only for rows newer than the newest shown;
// those later requests say Again=1, so they never take the place of another
// page of the same participant (only the page's first request, or the
// reader's click, does). When live updates are busy, or moved to a newer
// page, a status line above the list says so and the rows come every 10
// seconds. A session that ended says why in a banner above the box, and
// nothing more is asked for. A removed message's row goes; the people list
// takes each person's newest entry, and starts afresh when a stream head
// sends it whole (the page's list was older than the stream knew).
// While the tab is hidden its title counts the rows that arrive, as
// "(3) Chess Club"; when at least one of them mentions the reader (its row
// carries gb-mention) the count says so, "(3!) Chess Club". Showing the tab
// again (visibilitychange) gives the title back and starts the count anew.
constexpr std::string_view ListenScript = R"(<script>
addEventListener('load', function () {
  var list = document.getElementById('gb-list');
  var url = list && list.getAttribute('data-stream');
  if (!url || !window.fetch || !window.TextDecoder || !window.ReadableStream) return;
  var title = document.title, unread = 0, mentioned = false;
  function count(row) {
    if (!document.hidden) return;
    unread++;
    if (row.classList.contains('gb-mention')) mentioned = true;
    document.title = '(' + unread + (mentioned ? '!' : '') + ') ' + title;
  }
  document.addEventListener('visibilitychange', function () {
    if (document.hidden || !unread) return;
    unread = 0;
    mentioned = false;
    document.title = title;
  });
  var pauses = [1000, 2000, 5000, 10000], tries = 0, ended = false;
  var again = '', waiting = false, fetching = false, timer = 0;
  var newest = Number((url.match(/LastRead=(\d+)/) || [0, 0])[1]);
  var crowd = document.getElementById('gb-people-list');
  var people = Number((url.match(/People=(\d+)/) || [0, 0])[1]);
  var status = document.createElement('p');
  status.id = 'gb-live-status';
  status.setAttribute('role', 'status');
  list.parentNode.insertBefore(status, list);
  function tell(row) {
    waiting = true;
    var words = row.querySelector('.gb-why') || row;
    status.className = 'gb-notice gb-live-status';
    status.textContent = words.textContent + ' ';
    if (row.id !== 'gb-moved') return;
    var button = document.createElement('button');
    button.type = 'button';
    button.textContent = 'Make this page live again';
    button.onclick = function () {
      again = '';
      if (!fetching) { clearTimeout(timer); listen(); }
    };
    status.appendChild(button);
  }
  function add(line) {
    if (line.indexOf('<ol class="gb-live"') >= 0) {
      waiting = false;
      status.className = '';
      status.textContent = '';
      return;
    }
    if (line.lastIndexOf('<li', 0) !== 0) return;
    var holder = document.createElement('ol');
    holder.innerHTML = line;
    var row = holder.firstElementChild;
    if (!row) return;
    if (row.id === 'gb-ended') return end(row);
    if (row.id === 'gb-busy' || row.id === 'gb-moved') return tell(row);
    if (row.hasAttribute('data-removes')) return remove(row.getAttribute('data-removes'));
    if (row.hasAttribute('data-people') || row.hasAttribute('data-person')) return person(row);
    if (document.getElementById(row.id)) return;
    list.insertBefore(row, list.firstChild);
    count(row);
    var number = Number(row.id.slice(1));
    if (number > newest) newest = number;
  }
  function remove(id) {
    var gone = document.getElementById(id);
    if (gone && gone.parentNode === list) list.removeChild(gone);
  }
  function person(row) {
    var seen = Number(row.id.split('-').pop());
    if (seen > people) people = seen;
    if (!crowd) return;
    if (row.hasAttribute('data-people')) { crowd.textContent = ''; return; }
    var key = row.getAttribute('data-person');
    var entries = crowd.children;
    for (var i = 0; i < entries.length; i++) {
      if (entries[i].getAttribute('data-person') === key) { crowd.removeChild(entries[i]); break; }
    }
    if (row.hidden) return;
    var hides = row.querySelector('style');
    if (hides) row.removeChild(hides);
    crowd.appendChild(row);
  }
  function end(row) {
    ended = true;
    status.className = '';
    status.textContent = '';
    var banner = row.firstElementChild || row;
    banner.className = 'gb-notice gb-ended';
    var form = document.querySelector('.gb-compose');
    form.parentNode.insertBefore(banner, form);
    var box = document.getElementById('gb-message');
    if (box) box.setAttribute('aria-describedby', 'gb-ended-reason');
    var reason = banner.querySelector('.gb-reason');
    if (reason) reason.id = 'gb-ended-reason';
  }
  function listen() {
    var opened = Date.now();
    var address = url.replace(/LastRead=\d+/, 'LastRead=' + newest)
      .replace(/People=\d+/, 'People=' + people) + again;
    again = '&Again=1';
    fetching = true;
    fetch(address, {cache: 'no-store', credentials: 'same-origin'}).then(function (response) {
      var reader = response.body.getReader();
      var decoder = new TextDecoder(document.characterSet);
      var rest = '';
      function read() {
        return reader.read().then(function (part) {
          if (part.done) return;
          rest += decoder.decode(part.value, {stream: true});
          var lines = rest.split('\n');
          rest = lines.pop();
          lines.forEach(add);
          return read();
        });
      }
      return read();
    }).catch(function () {}).then(function () {
      fetching = false;
      if (ended) return;
      if (Date.now() - opened > 30000) tries = 0;
      var pause = waiting ? 10000 : pauses[Math.min(tries++, pauses.length - 1)];
      timer = setTimeout(listen, again ? pause : 0);
    });
  }
  listen();
});
</script>
)";

void AppendHidden(std::string& page, std::string_view name, std::string_view value) {
  page.append("<input type=\"hidden\" name=\"").append(name).append("\" value=\"");
  page.append(value).append("\">\n");
}

// The messages the page shows: the newest Scrollback that this reader may
// see, newest first.
std::vector<const StoredMessage*> Scrollback(const Server& server, std::int16_t forum,
                                             std::string_view key) {
  std::vector<const StoredMessage*> shown;
  const auto limit = static_cast<std::size_t>(ScrollbackCount(server.settings));
  const ForumMessageList& messages = server.state.ForumMessages[forum];
  for (auto it = messages.rbegin(); it != messages.rend() && shown.size() < limit; ++it) {
    if (VisibleTo(*it, key)) shown.push_back(&*it);
  }
  return shown;
}

}  // namespace

std::string ForumName(const Server& server, std::int16_t forum) {
  return std::string(TrimSpaces(static_cast<std::size_t>(forum) < server.settings.ForumsList.size()
                                    ? std::string_view(server.settings.ForumsList[forum])
                                    : std::string_view("Gabbleton")));
}

std::string BuildConversationPage(Server& server, std::int16_t forum, std::int16_t slot,
                                  std::int32_t lastRead, std::string_view notice,
                                  std::string_view unsent) {
  const ServerState& state = server.state;
  Participant& participant = server.state.ForumParticipants[forum].Slots[slot];
  const ForumMessageList& messages = state.ForumMessages[forum];
  const std::int32_t newest = messages.empty() ? 0 : messages.back().Number;
  const std::string forumId = PlainText(forum);
  const std::string userId = PlainText(slot);
  ++participant.PagesServed;

  std::string body;
  body.append("<form method=\"post\" class=\"gb-compose\" action=\"");
  body.append(LinkBase(server.settings, "HTTP://", server.settings.LocalServerName,
                       TrimSpaces(server.settings.PortNumber)));
  body.append("/Forum.X\">\n");
  AppendHidden(body, "Forum_ID", forumId);
  AppendHidden(body, "User_ID", userId);
  AppendHidden(body, "Key", participant.Key);
  // Each page's token is its own, across restarts too: a page sent twice
  // stores once, and a new page is never taken for one already stored.
  AppendHidden(body, "Page", NewSessionKey().substr(0, 16));
  AppendHidden(body, "Private", "");
  AppendHidden(body, "Time", NowText(server.clock.Now()));
  AppendHidden(body, "LastRead", PlainText(newest));
  AppendHidden(body, "UserName", EscapeHtml(participant.Name));
  AppendHidden(body, "IconURL", "");
  AppendHidden(body, "SexAge", EscapeHtml(participant.SexAge));
  if (!notice.empty()) {
    body.append("<p class=\"gb-notice\" role=\"status\">").append(notice).append("</p>\n");
  }
  body.append("<p class=\"gb-box\"><label for=\"gb-message\">Message as <b>");
  body.append(EscapeHtml(participant.Name)).append("</b></label> ");
  body.append("<input id=\"gb-message\" name=\"Message\" maxlength=\"1000\" autocomplete=\"off\" "
              "autofocus");
  if (!unsent.empty()) body.append(" value=\"").append(EscapeHtml(unsent)).append("\"");
  body.append("> <input type=\"submit\" value=\"Send\"> <button type=\"submit\" name=\"Leave\" "
              "value=\"1\" class=\"gb-leave\">Leave</button></p>\n</form>\n");

  // The stream's address is relative: it stays on the host and path prefix
  // the page came from, as the script's fetch must. Without a script the
  // frame is the whole conversation (the scrollback, then live rows), and
  // the list below, which would go stale, is not shown.
  std::string stream = "Listen.X?Forum_ID=";
  stream.append(forumId).append("&amp;User_ID=").append(userId);
  stream.append("&amp;Key=").append(participant.ListenKey);
  body.append("<section class=\"gb-messages\" aria-labelledby=\"gb-messages-title\">");
  body.append("<h2 id=\"gb-messages-title\">Messages</h2>\n");
  body.append("<noscript><style>.gb-list,.gb-people{display:none}</style><iframe class=\"gb-frame\" "
              "title=\"Messages\" style=\"display:block;width:100%;height:72vh;border:0\" src=\"");
  // The frame marks new what the list would: nothing on a newcomer's page.
  body.append(stream).append("&amp;LastRead=0&amp;Mark=").append(PlainText(lastRead > 0 ? lastRead : newest));
  body.append("\"></iframe></noscript>\n");
  // The list of people below is current up to the version the stream is
  // told, which then sends only what changed after it.
  PublishPeopleChanges(server, forum);
  body.append("<ol class=\"gb-list\" id=\"gb-list\" aria-live=\"polite\" data-stream=\"");
  body.append(stream).append("&amp;LastRead=").append(PlainText(newest));
  body.append("&amp;People=").append(PlainText(server.listeners.PeopleVersion[forum])).append("\">\n");
  std::int32_t oldestShown = 0;
  const std::string readerName = FoldedName(participant.Name);
  const bool numbered = EnteredAsModerator(server, participant.Id);
  for (const StoredMessage* message : Scrollback(server, forum, participant.Id)) {
    const std::string author = MemberMarks(server, message->AuthorId);
    body.append(ConversationRow(
        *message, server.clock.Now(),
        {.New = lastRead > 0 && message->Number > lastRead && message->AuthorId != participant.Id,
         .Mention = MentionsReader(*message, readerName, participant.Id),
         .Numbered = numbered,
         .Author = author}));
    oldestShown = message->Number;
  }
  body.append("</ol>\n").append(OlderMessagesLink(server, forum, slot, oldestShown));
  body.append("</section>\n");
  body.append(PeopleSection(server, forum));
  body.append(ListenScript);

  const std::string title = ForumName(server, forum);
  return ConversationDocument(server, NameTheForum(state.ForumHeader[forum], title), body,
                              state.ForumFooter[forum], title);
}

}  // namespace gabbleton
