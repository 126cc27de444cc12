#include "conversation/typed_message.h"

#include <cstddef>

#include "common/trim.h"

namespace gabbleton {

namespace {

// Whether the line starts with the command word (any letter case) followed
// by a blank or the end of the line; `rest` is what follows, blanks passed over.
bool StartsWithCommand(std::string_view line, std::string_view word, std::string_view& rest) {
  if (line.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (LowerAscii(line[i]) != word[i]) return false;
  }
  if (line.size() > word.size() && line[word.size()] != ' ' && line[word.size()] != '\t') return false;
  rest = TrimBlanks(line.substr(word.size()));
  return true;
}

}  // namespace

TypedMessage ReadTypedMessage(std::string_view message) {
  TypedMessage typed;
  const std::string_view line = TrimBlanks(message);
  std::string_view rest;
  if (StartsWithCommand(line, "/me", rest) && !rest.empty()) {
    typed.Kind = MessageKind::Action;
    typed.Text = std::string(rest);
    return typed;
  }
  if (StartsWithCommand(line, "/msg", rest)) {
    typed.Kind = MessageKind::Private;
    std::size_t nameEnd = 0;
    if (!rest.empty() && rest.front() == '"') {
      const std::size_t close = rest.find('"', 1);
      // An unclosed quote names no one.
      nameEnd = rest.size();
      if (close != std::string_view::npos) {
        typed.Recipient = std::string(TrimBlanks(rest.substr(1, close - 1)));
        nameEnd = close + 1;
      }
    } else {
      nameEnd = rest.find_first_of(" \t");
      if (nameEnd == std::string_view::npos) nameEnd = rest.size();
      typed.Recipient = std::string(rest.substr(0, nameEnd));
    }
    typed.Text = std::string(TrimBlanks(rest.substr(std::min(nameEnd, rest.size()))));
    typed.Incomplete = typed.Recipient.empty() || typed.Text.empty();
    return typed;
  }
  typed.Text = std::string(message);
  return typed;
}

}  // namespace gabbleton
