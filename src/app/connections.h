// Connections and request dispatch: the socket events of the serving slots
// (declared with the socket layer, net/socket_events.h) and routing. Whether
// a request is whole is net/request_intake.h; framing and sending are
// server/answers.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "net/request_intake.h"
#include "net/socket_events.h"
#include "server/answers.h"
#include "server/server.h"

namespace gabbleton {

// Frees a serving slot and empties its buffer; slot 0 is never closed here.
void CloseConnection(Server& server, int slot);

// Closes connections older than their time limit; run by the tick.
void CheckConnectionTimeouts(Server& server);

// What a connection refused for its address's share is told.
std::string ShareRefusalAnswer(Server& server);

// Routes the complete request held in the slot's buffer.
void ProcessRequest(Server& server, int slot);

// The framed answer to a GET request.
std::string ProcessGetRequest(Server& server, std::string_view request, std::string_view prefix);

// The page that points a stray GET to the login form.
std::string PointerPage(Server& server);

}  // namespace gabbleton
