#include "server/startup.h"

#include "config/settings_file.h"
#include "config/templates.h"
#include "forum/participants.h"
#include "server/connections.h"
#include "stats/statistics.h"

namespace gabbleton {

void StartUp(Server& server) {
  ServerSettings& settings = server.settings;
  settings.ForumsList.assign(1, "Main Forum");
  settings.LocalServerName = server.sockets.LocalHostName();
  LoadSettings(settings, server.panel);
  InitializeServer(server);
  // Serving slots 1..100 need no set-up of their own: accepted connections
  // share the listener's port.
  server.sockets.SetLocalPort(ToInt32(LeadingNumber(settings.PortNumber)));
  server.sockets.Listen();
}

namespace {

void ShapeConnectionSlots(ServerState& state) {
  state.ConnectTime.fill(ZeroDateTime);
  for (std::string& buffer : state.RequestBuffer) buffer.clear();
}

// Every forum id gets exactly one message: number 1, "Administrator",
// "Welcome !". Positions beyond the stored messages take no memory.
void ShapeMessageStore(ServerState& state, int capacity) {
  state.MessageCapacity = capacity;
  state.ForumMessages.assign(StoreForums, ForumMessageList{});
  for (ForumMessageList& messages : state.ForumMessages) {
    messages.push_back(StoredMessage{1, "Administrator", "Welcome !", "", ""});
  }
}

void ShapeParticipantRegistry(ServerState& state) {
  state.ForumParticipants.assign(StoreForums, ForumRegistry{});
}

}  // namespace

void InitializeServer(Server& server) {
  ServerState& state = server.state;
  ServerSettings& settings = server.settings;
  const DateTime now = server.clock.Now();

  state.ServerVersion = ServerVersionText;
  server.panel.SetCaption("Gabbleton v." + state.ServerVersion);
  state.MaxConnections = 100;
  state.MaxForums = 100;
  state.MaxParticipants = 100;

  // The store needs room for the welcome message; a limit typed below 1
  // since loading is taken as the default, as loading does.
  if (settings.MaxMessages < 1) SetMaxMessagesText(settings, "25");
  ShapeConnectionSlots(state);
  ShapeMessageStore(state, settings.MaxMessages);
  ShapeParticipantRegistry(state);
  LoadTemplates(state, settings);

  state.HttpHeaderPrefix = BuildHttpHeaderPrefix(now, settings.GMTAdjust);
  state.TotalConnections = 0;
  state.ServerStart = now;
  state.IntervalStart = now;
  server.panel.SetServerUpLabel("Server running since " +
                                DateText(state.ServerStart, "mmmm dd, yyyy hh:nn:ss"));
  state.TotalVisitors = 0;
  state.TotalVisitorSeconds = 0;
  state.CurrentVisitors = 0;
}

std::string BuildHttpHeaderPrefix(DateTime initialized, const std::string& gmtAdjust) {
  std::string prefix;
  prefix.append("HTTP/1.0 200 OK").append(CrLf);
  prefix.append("Date: ")
      .append(DateText(initialized, "ddd dd mmm yyyy hh:nn:ss"))
      .append(" GMT ")
      .append(gmtAdjust)
      .append(CrLf);
  prefix.append("Server: Gabbleton v.").append(ServerVersionText).append(CrLf);
  prefix.append("Content-Type: text/html").append(CrLf);
  prefix.append("Pragma: no-cache").append(CrLf);
  return prefix;
}

void HousekeepingTick(Server& server) {
  // A tick never starts inside another.
  if (server.tickRunning) return;
  server.tickRunning = true;
  UpdateStatistics(server);           // also makes a closed listener listen again
  RebuildParticipantsTables(server);  // expires idle participants
  CheckConnectionTimeouts(server);    // closes stale connections
  server.tickRunning = false;
}

}  // namespace gabbleton
