#include "conversation/typed_message.h"

#include <cstddef>
#include <string>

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

// A name as typed after a command: in double quotes when it holds blanks.
// Gives the name (empty for none) and where the text after it starts.
std::string ReadName(std::string_view rest, std::size_t& nameEnd) {
  std::string name;
  if (!rest.empty() && rest.front() == '"') {
    const std::size_t close = rest.find('"', 1);
    // An unclosed quote names no one.
    nameEnd = rest.size();
    if (close != std::string_view::npos) {
      name = std::string(TrimBlanks(rest.substr(1, close - 1)));
      nameEnd = close + 1;
    }
  } else {
    nameEnd = rest.find_first_of(" \t");
    if (nameEnd == std::string_view::npos) nameEnd = rest.size();
    name = std::string(rest.substr(0, nameEnd));
  }
  return name;
}

// "/kick NAME" (the whole rest is the name, quoted or not) and "/delete N".
bool ReadRoomCommand(std::string_view line, TypedMessage& typed) {
  std::string_view rest;
  if (StartsWithCommand(line, "/kick", rest)) {
    typed.Command = RoomCommand::Kick;
    std::size_t nameEnd = 0;
    typed.Target = rest.starts_with('"') ? ReadName(rest, nameEnd) : std::string(rest);
    typed.Incomplete = typed.Target.empty();
    return true;
  }
  if (StartsWithCommand(line, "/delete", rest)) {
    typed.Command = RoomCommand::Delete;
    const bool digits = !rest.empty() && rest.size() <= 9 &&
                        rest.find_first_not_of("0123456789") == std::string_view::npos;
    typed.Number = digits ? static_cast<std::int32_t>(std::stol(std::string(rest))) : 0;
    typed.Incomplete = typed.Number <= 0;
    return true;
  }
  return false;
}

}  // namespace

TypedMessage ReadTypedMessage(std::string_view message) {
  TypedMessage typed;
  const std::string_view line = TrimBlanks(message);
  std::string_view rest;
  if (ReadRoomCommand(line, typed)) {
    typed.Text = std::string(message);
    return typed;
  }
  if (StartsWithCommand(line, "/me", rest) && !rest.empty()) {
    typed.Kind = MessageKind::Action;
    typed.Text = std::string(rest);
    return typed;
  }
  if (StartsWithCommand(line, "/msg", rest)) {
    typed.Kind = MessageKind::Private;
    std::size_t nameEnd = 0;
    typed.Recipient = ReadName(rest, nameEnd);
    typed.Text = std::string(TrimBlanks(rest.substr(std::min(nameEnd, rest.size()))));
    typed.Incomplete = typed.Recipient.empty() || typed.Text.empty();
    return typed;
  }
  typed.Text = std::string(message);
  return typed;
}

}  // namespace gabbleton
