// The operator's commands on the forums: the list, their messages and
// participants, posting and moderating, the kept history.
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

namespace gabbleton {

namespace control_commands {

// Html leaves the switch by break and is built below it, so every path returns a string. Without a
// default label, a compiler can warn here when MessageForm gains a value.
std::string MessageLine(const StoredMessage& message, MessageForm form) {
  switch (form) {
    case MessageForm::Plain: return PlainMessageLine(message);
    case MessageForm::Json: return JsonMessage(message);
    case MessageForm::Html: break;
  }
  // As the window's Forum Detail view shows it: the author and text as stored.
  return "[" + std::to_string(message.Number) + "] " + message.Display + " - " + message.Text;
}

// What a forum's template files are, told in words: "HEAD.htm, FOOT0.htm",
// "HEAD1.htm, no footer file", "no template files".
std::string TemplateFilesText(const std::string& header, const std::string& footer) {
  if (header.empty() && footer.empty()) return "no template files";
  return (header.empty() ? "no header file" : header) + ", " +
         (footer.empty() ? "no footer file" : footer);
}

// A template file that was not found becomes a bare null in the JSON, so a program reading it
// needn't compare with an empty string.
std::string JsonPath(const std::string& path) { return path.empty() ? "null" : JsonString(path); }

// Each forum with the template files its pages are made with, found as a
// reload would find them now.
void Forums(Call& call) {
  const ServerState& state = call.server.state;
  const std::vector<std::string>& forums = call.server.settings.ForumsList;
  // The size of the forum list is passed as the count because templates is indexed by forum id
  // below without a bounds check.
  const std::vector<ForumTemplatePaths> templates =
      ForumTemplateFiles(call.server.settings.HTMLPath, static_cast<int>(forums.size()));
  std::string list = "[";
  for (std::size_t id = 0; id < forums.size(); ++id) {
    // The participants may be fewer than the listed forums; a forum beyond their end is shown with
    // 0 users instead of being read out of range.
    const int users = id < state.ForumParticipants.size() ? state.ForumParticipants[id].Count : 0;
    const std::string header = templates[id].header.string();
    const std::string footer = templates[id].footer.string();
    if (!call.json) {
      call.answer.lines.push_back(std::to_string(id) + ": " + forums[id] + " - " +
                                  std::to_string(users) + " users - " +
                                  TemplateFilesText(header, footer));
      continue;
    }
    std::string object = "{";
    JsonMember(object, "id", JsonNumber(static_cast<std::int64_t>(id)));
    JsonMember(object, "name", JsonString(forums[id]));
    JsonMember(object, "users", JsonNumber(users));
    JsonMember(object, "header", JsonPath(header));
    JsonMember(object, "footer", JsonPath(footer));
    // list begins as "[", so a size above 1 means an object is already in it and a comma is due.
    // The first object gets none, and with no forums the answer is an empty array.
    if (list.size() > 1) list.push_back(',');
    list.append(object + "}");
  }
  if (call.json) call.answer.lines.push_back("{\"forums\":" + list + "]}");
}

// The forum list changes as the window's buttons change it, with their notices.
void ForumAdd(Call& call) {
  const std::string name = Joined(call.args, 0, call.args.size());
  // Looked up before the add, since afterwards the new forum itself could be found under this
  // name. The index is used only for NameTaken, where it tells which forum is in the way.
  const int listed = ListedForumNamed(call.server.settings, name);
  const ForumListChange change = AddNewForum(call.server.settings, name);
  const OperatorNotice notice = NoticeFor(change);
  if (change == ForumListChange::NothingAdded) return Usage(call, "forum add needs a name");
  if (change == ForumListChange::ListFull) return Fail(call, OneLine(notice.text));
  if (change == ForumListChange::NameTaken) {
    return Fail(call, OneLine(notice.text) + " (forum " + std::to_string(listed) + ": " +
                          call.server.settings.ForumsList[static_cast<std::size_t>(listed)] + ")");
  }
  // Reached only when the list really changed: each refusal above has returned by now, so the
  // front end hears of no change that did not happen.
  call.frontEnd.SettingsChanged();
  // The window's notice asks for File|Restart, which empties every forum; the
  // templates alone are read again without that.
  const std::size_t id = call.server.settings.ForumsList.size() - 1;
  // The id named here is the last index of the list, which relies on AddNewForum putting the forum
  // at the end: with three forums before, the size is now 4 and the id 3.
  Say(call, "forum " + std::to_string(id) + " added; 'gabbleton ctl reload-templates' (or a "
                "restart) reads its template files");
}

void ForumDelete(Call& call) {
  // An empty id ends the command without a word from here, so ListedForum has to have set the
  // answer itself. The other commands that take a forum rely on the same.
  const std::optional<int> id = ListedForum(call, call.args[0]);
  if (!id) return;
  const ForumListChange change = DeleteForum(call.server.settings, *id);
  if (change != ForumListChange::Deleted) {
    // A notice can come without a text, so the pointer is tested before OneLine gets it.
    const OperatorNotice notice = NoticeFor(change);
    return Fail(call, notice.text != nullptr ? OneLine(notice.text) : "no such forum");
  }
  call.frontEnd.SettingsChanged();
  Say(call, "forum " + std::to_string(*id) + " deleted; the forums after it moved up");
}

void Messages(Call& call) {
  const std::optional<int> id = ListedForum(call, call.args[0]);
  if (!id) return;
  bool follow = false;
  MessageForm form = call.json ? MessageForm::Json : MessageForm::Plain;
  for (std::size_t i = 1; i < call.args.size(); ++i) {
    if (call.args[i] == "--follow") {
      follow = true;
    } else if (call.args[i] == "--html") {
      // With JSON asked for, --html is accepted but changes nothing: JSON takes precedence.
      if (!call.json) form = MessageForm::Html;
    } else {
      return Usage(call, "unknown argument: " + call.args[i]);
    }
  }
  const ForumMessageList& messages = call.server.state.ForumMessages[static_cast<std::size_t>(*id)];
  // Newest first, as the window's Forum Detail view shows them.
  std::string list = "[";
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->Removed) continue;
    // With --follow even JSON goes out as one object per line, because an array that keeps growing
    // could not be closed. Without it the JSON messages are gathered into one array and sent as a
    // single line.
    if (!call.json || follow) {
      call.answer.lines.push_back(MessageLine(*it, form));
      continue;
    }
    if (list.size() > 1) list.push_back(',');
    list.append(MessageLine(*it, form));
  }
  if (call.json && !follow) {
    call.answer.lines.push_back("{\"forum\":" + std::to_string(*id) + ",\"messages\":" + list + "]}");
  }
  if (follow) {
    // These three fields match what MessagesAfter takes: the forum, the number already reached and
    // the form. followFrom is the last stored number even when that message is removed: with 5, 6
    // and a removed 7, the lines show 6 and 5 and following starts after 7. An empty forum starts
    // from 0.
    call.answer.followForum = *id;
    call.answer.followFrom = messages.empty() ? 0 : messages.back().Number;
    call.answer.followForm = form;
  }
}

void Participants(Call& call) {
  const std::optional<int> id = ListedForum(call, call.args[0]);
  if (!id) return;
  const ForumRegistry& registry = call.server.state.ForumParticipants[static_cast<std::size_t>(*id)];
  // Read once before the loop, so that all idle times in one answer are measured from the same
  // moment.
  const DateTime now = call.server.clock.Now();
  std::string list = "[";
  const int slots = static_cast<int>(registry.Slots.size());
  // Listing begins at slot 1; slot 0 is passed over. An empty Slots vector simply gives no rounds.
  for (int slot = 1; slot < slots; ++slot) {
    const Participant& p = registry.Slots[static_cast<std::size_t>(slot)];
    // An empty name marks a slot nobody holds. It is skipped without renumbering the rest, so the
    // numbers shown stay the slot numbers that Kick passes on.
    if (p.NameText.empty()) continue;
    // NameText is the name, " [", the address and "]".
    const std::size_t open = p.NameText.rfind(" [");
    // The search runs from the end because a name may itself contain " [". When there is no
    // bracket, open is npos, substr returns the whole text as the name and the address stays
    // empty.
    const std::string name = p.NameText.substr(0, open);
    std::string address;
    if (open != std::string::npos && p.NameText.back() == ']') {
      address = p.NameText.substr(open + 2, p.NameText.size() - open - 3);
    }
    const std::int64_t idle = SecondsBetween(p.LastActivity, now);
    if (!call.json) {
      call.answer.lines.push_back(std::to_string(slot) + ": " + name + " (" + p.SexAge + ") from " +
                                  address + ", idle " + std::to_string(idle) + " s");
      continue;
    }
    std::string object = "{";
    JsonMember(object, "slot", JsonNumber(slot));
    JsonMember(object, "name", JsonString(name));
    JsonMember(object, "sexAge", JsonString(p.SexAge));
    JsonMember(object, "address", JsonString(address));
    JsonMember(object, "idleSeconds", JsonNumber(idle));
    if (list.size() > 1) list.push_back(',');
    list.append(object + "}");
  }
  if (call.json) {
    call.answer.lines.push_back("{\"forum\":" + std::to_string(*id) + ",\"participants\":" + list +
                                "]}");
  }
}

void Post(Call& call) {
  const std::optional<int> id = ListedForum(call, call.args[0]);
  if (!id) return;
  std::string name = DefaultAdminName;
  std::vector<std::string> words;
  for (std::size_t i = 1; i < call.args.size(); ++i) {
    // --as may stand anywhere after the forum, and the last one wins. The argument after it is
    // consumed by ++i and does not join the text: "hello --as Ann there" posts the words hello and
    // there as Ann.
    if (call.args[i] == "--as") {
      if (i + 1 >= call.args.size()) return Usage(call, "--as needs a name");
      name = call.args[++i];
    } else {
      words.push_back(call.args[i]);
    }
  }
  if (words.empty()) return Usage(call, "post needs a text");
  if (!AdministratorPost(call.server, *id, name, Joined(words, 0, words.size()))) {
    return Fail(call, "not posted: the history file cannot be written (see 'gabbleton ctl status')");
  }
  call.frontEnd.StoresChanged();
  const ForumMessageList& messages = call.server.state.ForumMessages[static_cast<std::size_t>(*id)];
  // The number is read back from the end of the list, which relies on AdministratorPost having
  // stored the message there before it returned true.
  Say(call, "posted as message " + std::to_string(messages.back().Number));
}

void DeleteMessage(Call& call) {
  const std::optional<int> id = ListedForum(call, call.args[0]);
  if (!id) return;
  // A number beyond the numbers messages get would name another one once cut
  // down to the store's width.
  const std::optional<std::int64_t> number = WholeNumber(call.args[1]);
  if (!number || *number < 1 || *number > LargestMessageNumber) {
    return Fail(call, "not a message number: '" + call.args[1] + "' (numbers run from 1 to " +
                          std::to_string(LargestMessageNumber) + ")");
  }
  const ModerationResult result =
      DeleteForumMessage(call.server, *id, static_cast<std::int32_t>(*number));
  if (result != ModerationResult::Done) return Fail(call, ModerationText(result));
  call.frontEnd.StoresChanged();
  Say(call, "message " + std::to_string(*number) + " deleted");
}

void Kick(Call& call) {
  const std::optional<int> id = ListedForum(call, call.args[0]);
  if (!id) return;
  const std::optional<std::int64_t> slot = WholeNumber(call.args[1]);
  // The upper limit is tested on the 64-bit value, before it is narrowed to int for
  // KickParticipant. A slot that KickParticipant itself refuses comes back as a result and is put
  // in words below.
  if (!slot || *slot > MostConversationParticipants) {
    return Fail(call, "not a participant slot: '" + call.args[1] + "'");
  }
  const ModerationResult result = KickParticipant(call.server, *id, static_cast<int>(*slot));
  if (result != ModerationResult::Done) return Fail(call, ModerationText(result));
  call.frontEnd.StoresChanged();
  Say(call, "participant " + std::to_string(*slot) + " removed");
}

// A forum's kept history, oldest first: FORUM is an id of the list or the
// name of any forum that ever had one.
void History(Call& call) {
  HistoryStore* history = call.server.history.get();
  if (!history) return Fail(call, "no history is kept: set HistoryFile in Gabbleton.INI");
  const std::vector<std::string>& forums = call.server.settings.ForumsList;
  // A number below the size of the list is an id; anything else is taken as a name. With three
  // forums, "1" means the second forum while "7" means a forum called 7. This also reaches the
  // history of forums no longer listed.
  const std::optional<std::int64_t> id = WholeNumber(call.args[0]);
  const std::string name = id && *id < static_cast<std::int64_t>(forums.size())
                               ? forums[static_cast<std::size_t>(*id)]
                               : call.args[0];
  std::int64_t since = 0;
  if (call.args.size() > 1) {
    // Only exactly "--since NUMBER" after the forum is accepted; two or four arguments, or another
    // word, leave number empty and end in the usage answer. The limit keeps the value intact when
    // it is narrowed to 32 bits below.
    const std::optional<std::int64_t> number =
        call.args.size() == 3 && call.args[1] == "--since" ? WholeNumber(call.args[2]) : std::nullopt;
    if (!number || *number > LargestMessageNumber) {
      return Usage(call, "history takes FORUM [--since NUMBER]");
    }
    since = *number;
  }
  const std::vector<StoredMessage> messages = history->After(name, static_cast<std::int32_t>(since));
  // An empty result can mean a forum without history or a failed read; Problem tells them apart.
  // Messages that did arrive are shown without asking it.
  if (messages.empty() && !history->Problem().empty()) return Fail(call, history->Problem());
  std::string list = "[";
  for (const StoredMessage& message : messages) {
    if (!call.json) {
      call.answer.lines.push_back(PlainMessageLine(message));
      continue;
    }
    if (list.size() > 1) list.push_back(',');
    list.append(JsonMessage(message));
  }
  if (call.json) {
    call.answer.lines.push_back("{\"forum\":" + JsonString(name) + ",\"messages\":" + list + "]}");
  }
}

// A consistent copy of the history file while the server runs. The path
// comes from the operator's own command, made whole by gabbleton ctl.
void Backup(Call& call) {
  HistoryStore* history = call.server.history.get();
  if (!history) return Fail(call, "no history is kept: set HistoryFile in Gabbleton.INI");
  // Problem is asked straight after the failed copy, so that it still describes this failure.
  if (!history->Backup(call.args[0])) return Fail(call, "backup failed: " + history->Problem());
  Say(call, "history copied to " + call.args[0]);
}

}  // namespace control_commands

using control_commands::MessageLine;

// after is both input and output: the caller keeps it between calls, and each call moves it to the
// newest number held. With after at 5 and messages 4, 6 and a removed 7, the result is the line
// for 6 and after becomes 7. A forum out of range gives no lines and leaves after as it was.
std::vector<std::string> MessagesAfter(const Server& server, int forum, std::int32_t& after,
                                       MessageForm form) {
  std::vector<std::string> lines;
  if (forum < 0 || static_cast<std::size_t>(forum) >= server.state.ForumMessages.size()) return lines;
  const ForumMessageList& messages = server.state.ForumMessages[static_cast<std::size_t>(forum)];
  const std::int32_t newest = messages.empty() ? 0 : messages.back().Number;
  // A classic restart empties the forum; numbers also start again from 1
  // after the largest. Either way all it holds is new.
  if (newest < after) after = 0;
  // Followers are fed after every turn of the loop: the new messages are the
  // last few, found from the newest back rather than by reading the store.
  std::size_t first = messages.size();
  while (first > 0 && messages[first - 1].Number > after) --first;
  for (std::size_t i = first; i < messages.size(); ++i) {
    // A removed message gives no line but still counts towards newest, so it is not looked at
    // again on the next call.
    if (!messages[i].Removed) lines.push_back(MessageLine(messages[i], form));
  }
  after = newest;
  return lines;
}

}  // namespace gabbleton
