#include "control/commands.h"

#include <iterator>
#include <optional>
#include <string_view>

#include "common/daemon_log.h"
#include "config/settings_file.h"
#include "config/templates.h"
#include "control/command_call.h"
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

namespace gabbleton {

namespace control_commands {

void Fail(Call& call, std::string reason) {
  call.answer.ok = false;
  call.answer.error = std::move(reason);
}

// The command was written wrong (gabbleton ctl exits 2), as against refused.
void Usage(Call& call, std::string reason) {
  Fail(call, std::move(reason));
  call.answer.usage = true;
}

// A text the operator is told, in either form.
void Say(Call& call, const std::string& text) {
  if (call.done.empty()) call.done = text;
  if (call.json) {
    std::string object = "{";
    JsonMember(object, "message", JsonString(text));
    call.answer.lines.push_back(object + "}");
  } else {
    call.answer.lines.push_back(text);
  }
}

// The window's message box texts run over lines; the operator gets one.
std::string OneLine(std::string_view text) {
  std::string line;
  for (const char c : text) {
    if (c == '\n') continue;
    line.push_back(c == '\r' ? ' ' : c);
  }
  return line;
}

std::optional<std::int64_t> WholeNumber(std::string_view text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// A forum id of the list (and so of the stores), or a failure told.
std::optional<int> ListedForum(Call& call, std::string_view text) {
  const std::optional<std::int64_t> id = WholeNumber(text);
  const auto listed = static_cast<std::int64_t>(call.server.settings.ForumsList.size());
  if (!id || *id >= listed || *id >= StoreForums) {
    Fail(call, "no such forum: '" + std::string(text) + "' (see 'gabbleton ctl forums')");
    return std::nullopt;
  }
  return static_cast<int>(*id);
}

std::string Joined(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < to && i < words.size(); ++i) {
    if (i > from) text.push_back(' ');
    text.append(words[i]);
  }
  return text;
}

}  // namespace control_commands

namespace {

using namespace control_commands;

// Whether a command, once done, is an operator act the daemon log records.
enum class Act { Reads, Changes, LogsItself };

struct Command {
  const char* name;  // one word, or two for the forum commands
  std::size_t minArgs;
  std::size_t maxArgs;
  void (*run)(Call&);
  Act act;
};

constexpr std::size_t Any = 1000;

const Command Commands[] = {
    {"status", 0, 0, Status, Act::Reads},
    {"forums", 0, 0, Forums, Act::Reads},
    {"forum add", 1, Any, ForumAdd, Act::Changes},
    {"forum delete", 1, 1, ForumDelete, Act::Changes},
    {"messages", 1, 3, Messages, Act::Reads},
    {"participants", 1, 1, Participants, Act::Reads},
    {"post", 2, Any, Post, Act::Changes},
    {"shutdown", 1, 1, Shutdown, Act::Changes},
    {"save", 0, 0, Save, Act::Changes},
    {"restart", 0, 0, Restart, Act::Changes},
    {"reload", 0, 0, Reload, Act::LogsItself},
    {"reload-templates", 0, 0, ReloadTemplates, Act::Changes},
    {"delete-message", 2, 2, DeleteMessage, Act::Changes},
    {"kick", 2, 2, Kick, Act::Changes},
    {"ban", 1, 1, Ban, Act::Changes},
    {"unban", 1, 1, Unban, Act::Changes},
    {"bans", 0, 0, Bans, Act::Reads},
    {"history", 1, 3, History, Act::Reads},
    {"backup", 1, 1, Backup, Act::Changes},
    {"member add", 2, 3, MemberAddLogged, Act::LogsItself},
    {"member remove", 1, 1, MemberRemoveLogged, Act::LogsItself},
    {"member passwd", 2, 2, MemberPasswdLogged, Act::LogsItself},
    {"member list", 0, 0, MemberList, Act::Reads},
};

// "ctl ban 203.0.113.7 by uid 1000: 203.0.113.7 banned; ...". A long post
// is cut: the line names the act, the forum keeps the text.
void LogAct(const std::vector<std::string>& words, const ControlContext& context,
            const std::string& done) {
  constexpr std::size_t LongestCommand = 200;
  std::string command = Joined(words, 1, words.size());
  if (command.size() > LongestCommand) {
    command.resize(LongestCommand);
    command.append("...");
  }
  LogInfo("ctl " + command + " by " + context.caller + ": " + done);
}

}  // namespace

ControlAnswer RunControlCommand(Server& server, ControlFrontEnd& frontEnd,
                                const std::vector<std::string>& words) {
  return RunControlCommand(server, frontEnd, words, ControlContext{});
}

ControlAnswer RunControlCommand(Server& server, ControlFrontEnd& frontEnd,
                                const std::vector<std::string>& words, const ControlContext& context) {
  ControlAnswer refused;
  refused.ok = false;
  refused.usage = true;
  if (words.size() < 2 || (words[0] != "text" && words[0] != "json")) {
    refused.error = "no command given";
    return refused;
  }
  for (const Command& command : Commands) {
    const std::string_view name = command.name;
    const bool twoWords = name.find(' ') != std::string_view::npos;
    const std::string given = twoWords ? Joined(words, 1, 3) : words[1];
    if (given != name) continue;
    Call call{server, frontEnd, words[0] == "json", {}, {}, context};
    call.args.assign(words.begin() + (twoWords ? 3 : 2), words.end());
    if (call.args.size() < command.minArgs || call.args.size() > command.maxArgs) {
      refused.error = std::string("wrong number of arguments for '") + command.name + "'";
      return refused;
    }
    try {
      command.run(call);
    } catch (const std::exception& e) {
      Fail(call, e.what());
    }
    if (command.act == Act::Changes && call.answer.ok) LogAct(words, context, call.done);
    return std::move(call.answer);
  }
  refused.error = "unknown command: '" + Joined(words, 1, words[1] == "forum" || words[1] == "member" ? 3 : 2) + "'";
  return refused;
}

}  // namespace gabbleton
