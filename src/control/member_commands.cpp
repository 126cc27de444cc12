// The operator's commands on who may come in: bans, and the members of a
// members-only server.
#include "control/command_call.h"

#include <iterator>
#include <optional>
#include <string_view>

#include "common/daemon_log.h"
#include "config/settings_file.h"
#include "config/templates.h"
#include "control/json_text.h"
#include "control/message_text.h"
#include "conversation/members.h"
#include "conversation/names.h"
#include "conversation/rows.h"
#include "forum/form_fields.h"
#include "forum/forum_list.h"
#include "forum/message_store.h"
#include "forum/moderation.h"
#include "history/history.h"
#include "net/address_text.h"
#include "server/bans.h"
#include "stats/statistics.h"

namespace gabbleton::control_commands {

// The address or network a ban names, in the form it is kept and compared
// in ("::ffff:10.0.0.1" bans 10.0.0.1, "2001:db8:0::/64" is 2001:db8::/64);
// nothing, and the call failed in words, when the text is neither, or names
// a network with host bits set (a slip the operator should see, not have
// rounded away).
std::optional<std::string> BanTarget(Call& call) {
  const BanReading reading = ReadBan(call.args[0]);
  if (reading.fault == BanFault::None) return reading.text;
  Fail(call, BanFaultWords(reading) + ": '" + call.args[0] + "'");
  return std::nullopt;
}

// Where a ban is kept: at once in the history file when there is one.
std::string WhereBansAreKept(const Server& server) {
  if (server.history) return "kept in the history file";
  return std::string("'gabbleton ctl save' keeps the list in ") + SettingsFileName;
}

void Ban(Call& call) {
  const std::optional<std::string> target = BanTarget(call);
  if (!target) return;
  const std::string& address = *target;
  const bool added = BanAddress(call.server.settings, address);
  KeepBanChange(call.server, address, true);
  // Its participants leave at once; their open pages are told why.
  RemoveBannedParticipants(call.server);
  Say(call, address + (added ? " banned" : " was banned already") + "; " +
                WhereBansAreKept(call.server));
}

// Unbanning an address or network inside a wider ban lifts nothing a
// visitor would notice: the operator is told which ban still holds it.
void Unban(Call& call) {
  const std::optional<std::string> target = BanTarget(call);
  if (!target) return;
  const std::string& address = *target;
  const BanList& banned = call.server.settings.Banned;
  if (!UnbanAddress(call.server.settings, address)) {
    const std::string wider = banned.WiderBan(address);
    if (!wider.empty()) return Fail(call, address + " is not banned by itself; " + wider + " bans it");
    return Fail(call, address + " is not banned");
  }
  KeepBanChange(call.server, address, false);
  const std::string wider = banned.WiderBan(address);
  Say(call, address + " unbanned" + (wider.empty() ? "" : ", but " + wider + " still bans it") + "; " +
                WhereBansAreKept(call.server));
}

void Bans(Call& call) {
  const std::vector<std::string>& banned = call.server.settings.Banned.Entries();
  if (!call.json) {
    call.answer.lines = banned;
    return;
  }
  std::string list = "[";
  for (const std::string& address : banned) {
    if (list.size() > 1) list.push_back(',');
    list.append(JsonString(address));
  }
  call.answer.lines.push_back("{\"banned\":" + list + "]}");
}

// Where members are kept, for the operator's answer.
std::string WhereMembersAreKept(const Server& server) {
  if (server.history) return "kept in the history file";
  return std::string("kept in the [Members] section of ") + SettingsFileName;
}

// A member's name as it will be shown, or nothing (the call failed in
// words) when no visitor could enter under it.
std::optional<std::string> MemberName(Call& call, std::string_view given) {
  const std::string name = TrimmedName(given);
  if (const std::string refusal = MemberNameRefusal(name); !refusal.empty()) {
    Fail(call, refusal);
    return std::nullopt;
  }
  return name;
}

// The members as kept; nothing, and the call failed, when they cannot be read.
std::optional<std::vector<KeptMember>> KeptMembers(Call& call) {
  std::string problem;
  std::optional<std::vector<KeptMember>> members = LoadMembers(call.server, problem);
  if (!members) Fail(call, "the members cannot be read: " + problem);
  return members;
}

// Member changes are logged by name and role, never with the hash the
// client sent.
void LogMemberAct(Call& call, std::string_view what) {
  if (!call.answer.ok) return;
  LogInfo("ctl member " + std::string(what) + " by " + call.context.caller + ": " + call.done);
}

// member add NAME HASH [--moderator]: gabbleton ctl read the password and
// hashed it, so the password never crosses the socket.
void MemberAdd(Call& call) {
  const bool moderator = call.args.size() == 3 && call.args[2] == "--moderator";
  if (call.args.size() == 3 && !moderator) return Usage(call, "member add takes NAME [--moderator]");
  if (!IsPasswordHash(call.args[1])) return Fail(call, "no password hash came with the command");
  const std::optional<std::string> name = MemberName(call, call.args[0]);
  if (!name) return;
  const std::optional<std::vector<KeptMember>> members = KeptMembers(call);
  if (!members) return;
  const std::optional<KeptMember> existing = MemberNamed(*members, *name);
  if (existing) {
    return Fail(call, AlreadyMemberText(*existing, *name) + "; 'member passwd' sets a new password");
  }
  const std::string refused = KeepMember(call.server, {FoldedName(*name), *name, moderator, call.args[1]});
  if (!refused.empty()) return Fail(call, refused);
  Say(call, (moderator ? "moderator " : "member ") + *name + " added; " +
                WhereMembersAreKept(call.server));
}

void MemberRemove(Call& call) {
  const std::optional<std::vector<KeptMember>> members = KeptMembers(call);
  if (!members) return;
  const std::optional<KeptMember> member = MemberNamed(*members, call.args[0]);
  if (!member) return Fail(call, "no member is named '" + call.args[0] + "'");
  const std::string refused = ForgetMember(call.server, member->Name);
  if (!refused.empty()) return Fail(call, refused);
  Say(call, "member " + member->Name + " removed; " + WhereMembersAreKept(call.server));
}

void MemberPasswd(Call& call) {
  if (!IsPasswordHash(call.args[1])) return Fail(call, "no password hash came with the command");
  const std::optional<std::vector<KeptMember>> members = KeptMembers(call);
  if (!members) return;
  std::optional<KeptMember> member = MemberNamed(*members, call.args[0]);
  if (!member) return Fail(call, "no member is named '" + call.args[0] + "'");
  member->Hash = call.args[1];
  const std::string refused = KeepMember(call.server, *member);
  if (!refused.empty()) return Fail(call, refused);
  Say(call, "new password set for " + member->Name);
}

// Names and roles only: a hash is never shown.
void MemberList(Call& call) {
  const std::optional<std::vector<KeptMember>> members = KeptMembers(call);
  if (!members) return;
  std::string list = "[";
  for (const KeptMember& member : *members) {
    if (!call.json) {
      call.answer.lines.push_back(member.Name + (member.Moderator ? " (moderator)" : ""));
      continue;
    }
    if (list.size() > 1) list.push_back(',');
    std::string object = "{";
    JsonMember(object, "name", JsonString(member.Name));
    JsonMember(object, "moderator", member.Moderator ? "true" : "false");
    list.append(object).append("}");
  }
  if (call.json) call.answer.lines.push_back("{\"members\":" + list + "]}");
}

void MemberAddLogged(Call& call) {
  MemberAdd(call);
  LogMemberAct(call, "add");
}
void MemberRemoveLogged(Call& call) {
  MemberRemove(call);
  LogMemberAct(call, "remove");
}
void MemberPasswdLogged(Call& call) {
  MemberPasswd(call);
  LogMemberAct(call, "passwd");
}

}  // namespace gabbleton::control_commands
