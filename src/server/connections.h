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

// A connection has been taken from the listener; its request is still on
// its way. Returns false when it is refused: Server Shutdown closes it
// unanswered; a banned address, and an address that already holds its share
// of connections (MaxPerAddress, waiting ones included), is told so in a
// short answer. None of these counts as a connection.
bool AdmitConnection(Server& server);

// A connection's request has all arrived (TestRequestWhole) and it asks for
// a slot. Returns false when every slot that may be drawn is taken: the
// socket layer then offers it again once a slot is free.
bool ConnectionRequest(Server& server);

void DataArrival(Server& server, int slot, std::string_view data);
void SendComplete(Server& server, int slot);
void PeerClosed(Server& server, int slot);
void SocketError(Server& server, int slot);
// A turn of the loop that held its output (HoldOutput) ends: its posts are
// committed and its log lines written before what it held goes out.
void TurnEnding(Server& server);

// Frees a serving slot and empties its buffer; slot 0 is never closed here.
void CloseConnection(Server& server, int slot);

// Sends an answer on a connected slot and counts its characters whether or
// not it could be sent.
void SendResponse(Server& server, std::string text, int slot);
// Counts characters put on the wire some other way (a stream's lines, an
// answer that ends a stream) in the statistics, as SendResponse does.
void CountSent(Server& server, std::size_t length);

// Closes connections older than their time limit; run by the tick.
void CheckConnectionTimeouts(Server& server);

// What the text gathered on a connection amounts to.
enum class Intake { Incomplete, Complete, Refused };
struct IntakeResult {
  Intake intake = Intake::Incomplete;
  std::size_t requestLength = 0;  // for Complete: the request without any trailing extra
};
IntakeResult TestRequestComplete(std::string_view buffer);

// Whether what a connection has sent is a request that may take a slot: a
// POST (or any request with a Content-Length) as TestRequestComplete takes
// it, any other once its header section has ended.
IntakeResult TestRequestWhole(std::string_view buffer);

// What a connection refused for its address's share is told.
std::string ShareRefusalAnswer(Server& server);

// The usual header lines under other status lines (each ended by CrLf).
std::string StatusHeaderPrefix(const Server& server, std::string_view statusLines);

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
