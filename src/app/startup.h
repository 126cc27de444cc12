// Start-up, initialization, the housekeeping tick.
#pragma once

#include <string>
#include <vector>

#include "config/listen_settings.h"
#include "server/server.h"

namespace gabbleton {

// Runs once when the program starts: forum list, host name, settings file,
// InitializeServer, then the listener on the configured port. Throws when a
// step fails; the front end shows it and ends the program.
void StartUp(Server& server);

// Empties every forum to its welcome message and no participants, reloads
// the templates, resets the connection and visitor figures and rebuilds the
// header prefix. Run by start-up and by Restart Server.
void InitializeServer(Server& server);

// The store at a forum's position held another forum (the list was
// edited): that forum's participants are told their session ended and
// forgotten under its name `before`, and the position starts with the
// welcome message and the newest messages kept under its own name.
void StartForumAfresh(Server& server, int forum, const std::string& before, DateTime now);

// The start-up notice, one line: the version, every address served with
// its port, the front end (none named when empty), the metrics listener,
// the history file and the settings file's full path. It starts with
// "gabbleton VERSION: serving on port PORT ", which scripts wait for.
std::string ServingText(const ServerSettings& settings, const std::string& frontEnd,
                        const std::string& settingsPath);

// Status line and fixed header lines of every framed response; its Date line
// carries the moment of initialization and the GMTAdjust text, its
// Content-Type line the Charset when one is set. In conversation mode it
// ends with the lines that defend browsers: nosniff, a same-origin referrer
// policy and framing by the own site only.
std::string BuildHttpHeaderPrefix(DateTime initialized, const std::string& gmtAdjust,
                                  const std::string& charset, bool conversation);

// The 5-second housekeeping tick.
void HousekeepingTick(Server& server);

}  // namespace gabbleton
