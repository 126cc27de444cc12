// What a visitor's typed line asks for: "/me text" shows as an action,
// "/msg NAME text" (a name with blanks in double quotes) goes to one
// participant only; anything else is said to everyone.
#pragma once

#include <string>
#include <string_view>

#include "server/state.h"

namespace gabbleton {

struct TypedMessage {
  MessageKind Kind = MessageKind::Said;
  std::string Recipient;  // for Private: the name as typed
  std::string Text;       // what is stored and shown
  bool Incomplete = false;  // "/msg" without a name or without text
};

TypedMessage ReadTypedMessage(std::string_view message);

}  // namespace gabbleton
