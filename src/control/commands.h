// The operator's commands as the control socket carries them: a table of
// command names and procedures over the server core. The procedures are
// those the window's commands use, so both front ends do the same thing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/reload.h"
#include "server/server.h"

namespace gabbleton {

// What a command asks of the front end beyond the core.
class ControlFrontEnd {
 public:
  virtual ~ControlFrontEnd() = default;
  // Server Shutdown: the mark the core reads at every connection request.
  virtual void SetShutdown(bool on) = 0;
  // The settings record changed (forum list, restart): its views show it afresh.
  virtual void SettingsChanged() = 0;
  // A forum's messages or participants changed: their views show it afresh.
  virtual void StoresChanged() = 0;
};

// How `messages` shows a message: plain text, the stored markup, or JSON.
enum class MessageForm { Plain, Html, Json };

struct ControlAnswer {
  bool ok = true;
  std::vector<std::string> lines;  // output, one line each
  std::string error;               // for !ok: one line
  bool usage = false;              // for !ok: the command was written wrong
  // messages --follow: the forum to keep following, the newest number shown
  // and the form new messages are shown in.
  int followForum = -1;
  std::int32_t followFrom = 0;
  MessageForm followForm = MessageForm::Plain;
};

// Who sent a command, as the daemon log names them ("uid 1000"), and the
// record of the settings file that reload and save keep up to date (none:
// a save writes the running settings, and a reload counts every running ban
// the file lacks as made since the last save).
struct ControlContext {
  std::string caller = "the control socket";
  SettingsOnFile* onFile = nullptr;
};

// Runs one request: words[0] is the answer form ("text" or "json"), the
// rest the command and its arguments. A command that changes something
// and is done writes one line to the daemon log: the command, its caller
// and what was done.
ControlAnswer RunControlCommand(Server& server, ControlFrontEnd& frontEnd,
                                const std::vector<std::string>& words);
ControlAnswer RunControlCommand(Server& server, ControlFrontEnd& frontEnd,
                                const std::vector<std::string>& words, const ControlContext& context);

// The forum's messages numbered above `after`, oldest first, one line each
// in the given form; `after` then holds the forum's newest number. A forum
// whose newest number went back (a restart) is shown from its start again.
std::vector<std::string> MessagesAfter(const Server& server, int forum, std::int32_t& after,
                                       MessageForm form);

}  // namespace gabbleton
