// The control room: the control socket, `gabbleton ctl` and the operator's commands.
//
// What the operator's command procedures share: the call they work on and
// the few helpers that answer it. Only the control room's own files see it;
// the commands are grouped by what they act on (forum_commands.cpp,
// member_commands.cpp, server_commands.cpp) and tabled in commands.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/commands.h"
#include "forum/message_store.h"
#include "server/server.h"

namespace gabbleton::control_commands {

constexpr const char* DefaultAdminName = "Administrator";  // the window's AdminUserName
// Message numbers run from 1 to this and then start again at 1.
constexpr std::int64_t LargestMessageNumber = 999999999;

struct Call {
  Server& server;
  ControlFrontEnd& frontEnd;
  bool json;
  std::vector<std::string> args;  // after the command's name
  ControlAnswer answer;
  const ControlContext& context;
  std::string done{};  // what the command did, in words, for the daemon log
};

void Fail(Call& call, std::string reason);
// The command was written wrong (gabbleton ctl exits 2), as against refused.
void Usage(Call& call, std::string reason);
// A text the operator is told, in either form.
void Say(Call& call, const std::string& text);
// The window's message box texts run over lines; the operator gets one.
std::string OneLine(std::string_view text);
std::optional<std::int64_t> WholeNumber(std::string_view text);
// A forum id of the list (and so of the stores), or a failure told.
std::optional<int> ListedForum(Call& call, std::string_view text);
std::string Joined(const std::vector<std::string>& words, std::size_t from, std::size_t to);
// One message as `messages` shows it in the given form.
std::string MessageLine(const StoredMessage& message, MessageForm form);

// The forums and their messages (forum_commands.cpp).
void Forums(Call& call);
void ForumAdd(Call& call);
void ForumDelete(Call& call);
void Messages(Call& call);
void Participants(Call& call);
void Post(Call& call);
void DeleteMessage(Call& call);
void Kick(Call& call);
void History(Call& call);
void Backup(Call& call);

// Bans and members (member_commands.cpp).
void Ban(Call& call);
void Unban(Call& call);
void Bans(Call& call);
void MemberAddLogged(Call& call);
void MemberRemoveLogged(Call& call);
void MemberPasswdLogged(Call& call);
void MemberList(Call& call);

// The server as a whole (server_commands.cpp).
void Status(Call& call);
void Shutdown(Call& call);
void Save(Call& call);
void Restart(Call& call);
void Reload(Call& call);
void ReloadTemplates(Call& call);

}  // namespace gabbleton::control_commands
