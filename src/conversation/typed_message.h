// What a visitor's typed line asks for: "/me text" shows as an action,
// "/msg NAME text" (a name with blanks in double quotes) goes to one
// participant only; "/kick NAME" and "/delete N" are a moderator's
// commands; anything else is said to everyone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/state.h"

namespace gabbleton {

// A moderator's command, which is never stored as typed.
enum class RoomCommand { None, Kick, Delete };

struct TypedMessage {
  MessageKind Kind = MessageKind::Said;
  std::string Recipient;  // for Private: the name as typed
  std::string Text;       // what is stored and shown
  bool Incomplete = false;  // "/msg" without a name or without text; a command without its argument
  RoomCommand Command = RoomCommand::None;
  std::string Target;        // Kick: the name as typed
  std::int32_t Number = 0;   // Delete: the message's number
};

TypedMessage ReadTypedMessage(std::string_view message);

}  // namespace gabbleton
