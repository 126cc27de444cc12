// Connections and request dispatch: the socket events of the serving slots,
// request intake, routing, framing and sending.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "server/server.h"

namespace gabbleton {

// The largest Content-Length a request may carry, and the longest header
// section; a request beyond either can never complete and is closed.
inline constexpr std::size_t MaxContentLength = 99999;
inline constexpr std::size_t MaxHeaderSection = 32767;

// Connection request on the listener. Returns false when every slot that
// may be drawn is taken and none may give way yet: the request is then left
// pending and the socket layer offers it again once a slot is free or at
// SlotGivesWayAt.
bool ConnectionRequest(Server& server);

// When the slot that has waited longest for its request will have had its
// grace and may give way to a pending request; ZeroDateTime when every taken
// slot is sending its answer (its send completion frees it).
DateTime SlotGivesWayAt(Server& server);

void DataArrival(Server& server, int slot, std::string_view data);
void SendComplete(Server& server, int slot);
void PeerClosed(Server& server, int slot);
void SocketError(Server& server, int slot);

// Frees a serving slot and empties its buffer; slot 0 is never closed here.
void CloseConnection(Server& server, int slot);

// Sends an answer on a connected slot and counts its characters whether or
// not it could be sent.
void SendResponse(Server& server, std::string text, int slot);

// Closes connections older than their time limit; run by the tick.
void CheckConnectionTimeouts(Server& server);

// What the text gathered on a connection amounts to.
enum class Intake { Incomplete, Complete, Refused };
struct IntakeResult {
  Intake intake = Intake::Incomplete;
  std::size_t requestLength = 0;  // for Complete: the request without any trailing extra
};
IntakeResult TestRequestComplete(std::string_view buffer);

// Routes the complete request held in the slot's buffer.
void ProcessRequest(Server& server, int slot);

// The framed answer to a GET request.
std::string ProcessGetRequest(Server& server, std::string_view request, std::string_view prefix);

// Header prefix, "Content-Length:", the body's length as NumberText, an
// empty line, the body.
std::string FramedResponse(std::string_view prefix, std::string_view body);

// The same framing for a body of the given length that is still to be
// written: the buffer holds room for the body, which is appended to it.
std::string FramedResponseStart(std::string_view prefix, std::size_t bodyLength);

// The page that points a stray GET to the login form.
std::string PointerPage(Server& server);

}  // namespace gabbleton
