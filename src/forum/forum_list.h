// The operator's changes to the forum list: Add New Forum and Delete Forum,
// shared by the window's buttons and the control socket's commands.
#pragma once

#include <string_view>

#include "server/server.h"

namespace gabbleton {

enum class ForumListChange {
  Added,       // the name was appended: its id is the list's last position
  NothingAdded,  // an empty name: nothing appended, the notice shown all the same
  ListFull,    // the list already holds MaxListedForums names
  NameTaken,   // a listed forum has that name, letter case and blanks around it aside
  Deleted,
  MainForum,   // the Main Forum is never deleted
  NoSuchForum  // no forum at that position: nothing happens
};

// What the operator is told after a change, as a message box would show it.
struct OperatorNotice {
  const char* text = nullptr;  // nullptr: nothing is shown
  MessageIcon icon = MessageIcon::None;
  const char* title = "Gabbleton";
};

// Appends a forum. A forum added while the server runs has its stores at
// once, but its templates only after the next restart (or template reload).
// The history keeps messages by forum name, so two forums of one name would
// share theirs: a name already listed is refused.
ForumListChange AddNewForum(ServerSettings& settings, std::string_view name);

// The position of the listed forum with that name (letter case and blanks
// around it aside); -1 when none has it.
int ListedForumNamed(const ServerSettings& settings, std::string_view name);

// Removes the forum at a position of the list; the forums after it move up.
ForumListChange DeleteForum(ServerSettings& settings, int position);

OperatorNotice NoticeFor(ForumListChange change);

}  // namespace gabbleton
