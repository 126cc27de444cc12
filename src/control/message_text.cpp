#include "control/message_text.h"

#include <string_view>

#include "control/json_text.h"
#include "conversation/rows.h"

namespace gabbleton {

namespace {

// The author and recipient are kept as HTML; a terminal gets the name.
std::string UnescapedName(std::string_view html) {
  static constexpr std::pair<std::string_view, char> Entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
  std::string name;
  for (std::size_t i = 0; i < html.size();) {
    bool replaced = false;
    for (const auto& [entity, c] : Entities) {
      if (html.substr(i).starts_with(entity)) {
        name.push_back(c);
        i += entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) name.push_back(html[i++]);
  }
  return name;
}

std::string Author(const StoredMessage& message) {
  return UnescapedName(message.AuthorHtml.empty() ? message.Display : message.AuthorHtml);
}

// Line breaks inside a text would start a line of their own.
std::string OnOneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return line;
}

const char* KindName(MessageKind kind) {
  switch (kind) {
    case MessageKind::Action: return "action";
    case MessageKind::Private: return "private";
    case MessageKind::Said: break;
  }
  return "said";
}

DateTime PostedOrEpoch(const StoredMessage& message) {
  return message.Posted == ZeroDateTime ? 0 : message.Posted;
}

}  // namespace

std::string PlainMessageLine(const StoredMessage& message) {
  std::string line = "[" + std::to_string(message.Number) + "] " + NowText(PostedOrEpoch(message));
  const std::string author = OnOneLine(Author(message));
  if (message.Kind == MessageKind::Action) {
    line.append(" * ").append(author).append(" ");
  } else {
    line.append(" ").append(author);
    if (message.Kind == MessageKind::Private) {
      line.append(" (private to ").append(OnOneLine(UnescapedName(message.RecipientHtml))).append(")");
    }
    line.append(": ");
  }
  return line + OnOneLine(message.Text);
}

std::string JsonMessage(const StoredMessage& message) {
  std::string object = "{";
  JsonMember(object, "number", JsonNumber(message.Number));
  JsonMember(object, "posted", JsonString(IsoTimeText(PostedOrEpoch(message))));
  JsonMember(object, "author", JsonString(Author(message)));
  JsonMember(object, "kind", JsonString(KindName(message.Kind)));
  if (message.Kind == MessageKind::Private) {
    JsonMember(object, "recipient", JsonString(UnescapedName(message.RecipientHtml)));
  }
  JsonMember(object, "text", JsonString(message.Text));
  return object + "}";
}

}  // namespace gabbleton
