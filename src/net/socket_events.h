// The events the socket layer raises into the core. They are declared here,
// with the layer that raises them, and defined above it (app/connections.cpp,
// conversation/listeners.cpp), so that the ground floor calls up without
// including the floors above.
#pragma once

#include <cstdint>
#include <string_view>

namespace gabbleton {

struct Server;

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

// A byte stream's reader went away or was cut off (net/byte_streams.h).
void ListenerStreamClosed(Server& server, std::uint64_t stream);

}  // namespace gabbleton
