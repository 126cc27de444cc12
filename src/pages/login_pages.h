// The login form, the forum selection page and the notice that sends a
// browser without a name back to the login form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/server.h"

namespace gabbleton {

// Body of the login form page (GET "/Gabbleton/"); beeps when Beeper is ticked.
std::string LoginFormPage(Server& server);

// POST "/UserLogin.X": sends the forum selection page, the user-name page,
// or nothing when a field is missing. Throws Failure for a
// malformed field; the caller closes the connection.
void ProcessUserLogin(Server& server, std::string_view request, std::string_view prefix,
                      std::int16_t Index);

// Where the login and selection forms post: the server name and the port
// number text, unless PublicURL says otherwise.
std::string LoginLinkBase(const ServerSettings& settings);

// Body of the notice "You MUST have User Name....", linking to the login
// form; it is framed like every page, or browsers reject it.
std::string UserNamePage(Server& server);

}  // namespace gabbleton
