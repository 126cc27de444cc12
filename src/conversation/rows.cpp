#include "conversation/rows.h"

#include "common/text_forms.h"
#include "conversation/links.h"
#include "conversation/names.h"

namespace gabbleton {

namespace {

// A row is one line: the streams' readers split on line feeds.
void AppendOnOneLine(std::string& out, std::string_view text) {
  for (const char c : text) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

std::string_view RowText(const StoredMessage& message) {
  return message.ShownText.empty() ? std::string_view(message.Text)
                                   : std::string_view(message.ShownText);
}

// A visitor's addresses are links; the operator's own text is put in as
// written, as on every page.
void AppendText(std::string& row, const StoredMessage& message) {
  if (message.FromOperator || !MayHoldLink(message.Text)) {
    AppendOnOneLine(row, RowText(message));
    return;
  }
  AppendOnOneLine(row, LinkedText(message.Text));
}

const char* KindClass(MessageKind kind) {
  switch (kind) {
    case MessageKind::Action: return "gb-action";
    case MessageKind::Private: return "gb-private";
    case MessageKind::Said: break;
  }
  return "gb-said";
}

}  // namespace

bool VisibleTo(const StoredMessage& message, std::string_view readerKey) {
  if (message.Removed) return false;
  if (message.PrivateTo.empty()) return true;
  return !readerKey.empty() && (readerKey == message.PrivateTo || readerKey == message.AuthorId);
}

std::string IsoTimeText(DateTime t) {
  // "2026-12-17 09:05:07 +0100" becomes "2026-12-17T09:05:07+01:00".
  const std::string now = NowText(t);
  std::string iso = now.substr(0, 10);
  iso.append("T").append(now.substr(11, 8)).append(now.substr(20, 3)).append(":");
  iso.append(now.substr(23, 2));
  return iso;
}

std::string ClockText(DateTime t) { return NowText(t).substr(11, 5); }

std::string PostedText(DateTime t, DateTime now) {
  // A row of another day says which: "16 Dec 14:05".
  if (NowText(t).substr(0, 10) == NowText(now).substr(0, 10)) return ClockText(t);
  return DateText(t, "dd mmm") + " " + ClockText(t);
}

bool IsServerLine(std::string_view text) {
  return text == EnteringMessage || text == LeavingMessage || text == RemovedMessageLine;
}

bool MentionsReader(const StoredMessage& message, std::string_view foldedName,
                    std::string_view readerId) {
  if (foldedName.empty() || message.AuthorId == readerId || IsServerLine(message.Text)) return false;
  return NamesAsWord(FoldedName(message.Text), foldedName);
}

std::string RemovalLine(std::int32_t number) {
  const std::string row = "m" + PlainText(number);
  std::string line = "<li id=\"gb-removed-" + PlainText(number) + "\" class=\"gb-removal\" data-removes=\"";
  line.append(row).append("\" hidden><style>#").append(row).append("{display:none}</style></li>\n");
  return line;
}

std::string ConversationRow(const StoredMessage& message, DateTime now, const RowMarks& marks) {
  std::string row = "<li id=\"m";
  row.append(PlainText(message.Number)).append("\" class=\"gb-row ").append(KindClass(message.Kind));
  row.append(marks.Author);
  if (marks.New) row.append(" gb-new");
  if (marks.Mention) row.append(" gb-mention");
  row.append("\">");
  if (marks.Numbered) {
    row.append("<span class=\"gb-number\">#").append(PlainText(message.Number)).append("</span> ");
  }
  if (marks.New) row.append("<span class=\"gb-mark\">New</span> ");
  // Said in words as well as by the theme's mark, for every reader.
  if (marks.Mention) row.append("<span class=\"gb-mark gb-mention-mark\">Mentions you</span> ");
  const DateTime posted = message.Posted == ZeroDateTime ? 0 : message.Posted;
  row.append("<time datetime=\"").append(IsoTimeText(posted)).append("\">");
  row.append(PostedText(posted, now)).append("</time> ");
  const std::string_view author =
      message.AuthorHtml.empty() ? std::string_view(message.Display) : message.AuthorHtml;
  if (message.Kind == MessageKind::Action) {
    row.append("<span class=\"gb-text\">* <b class=\"gb-name\">");
    AppendOnOneLine(row, author);
    row.append("</b> ");
  } else {
    row.append("<b class=\"gb-name\">");
    AppendOnOneLine(row, author);
    row.append("</b>");
    if (message.Kind == MessageKind::Private) {
      row.append(" <span class=\"gb-mark\">private to ");
      AppendOnOneLine(row, message.RecipientHtml);
      row.append("</span>");
    }
    row.append(": <span class=\"gb-text\">");
  }
  AppendText(row, message);
  row.append("</span></li>\n");
  return row;
}

}  // namespace gabbleton
