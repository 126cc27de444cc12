#include "app/connections.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <random>

#include "app/banned.h"
#include "common/trim.h"
#include "conversation/conversation_exchange.h"
#include "conversation/conversation_settings.h"
#include "conversation/listeners.h"
#include "conversation/older_messages.h"
#include "conversation/same_site.h"
#include "forum/chat_exchange.h"
#include "history/history.h"
#include "net/address_text.h"
#include "net/trusted_proxy.h"
#include "pages/link_base.h"
#include "pages/login_pages.h"
#include "stats/activity_log.h"
#include "stats/metrics.h"
#include "stats/statistics.h"

namespace gabbleton {

namespace {

// Slots 1..99 may be drawn; slot 100 exists but is never handed out.
constexpr int FirstDrawnSlot = 1;
constexpr int LastDrawnSlot = 99;

bool IsServingSlot(int slot) { return slot >= 1 && slot < ConnectionSlots; }

// The text from `from` up to the next blank; Failure when there is none.
std::string_view TextUpToBlank(std::string_view request, std::size_t from) {
  if (from > request.size()) throw Failure("request line too short");
  const std::size_t blank = request.find(' ', from);
  if (blank == std::string_view::npos) throw Failure("no blank after the path");
  return request.substr(from, blank - from);
}

std::string AdvertisementLine(Server& server) {
  std::uniform_int_distribution<int> draw(0, 99);
  return "Advertisement number " + NumberText(draw(server.random)) + std::string(CrLf);
}

// A whole number of the settings text, or the default when the text is empty.
std::int64_t SettingNumber(const std::string& text, std::int64_t fallback) {
  if (TrimSpaces(text).empty()) return fallback;
  const double value = LeadingNumber(text);
  if (!(value > 0)) return 0;
  return static_cast<std::int64_t>(std::min(value, 1e9));
}

int TakenSlots(Server& server) {
  int taken = 0;
  for (int slot = 1; slot < ConnectionSlots; ++slot) {
    if (server.sockets.State(slot) != StateClosed) ++taken;
  }
  return taken;
}

// Slots held from the address's network (NetworkOf): one host is given a
// whole IPv6 /64, so its addresses share one share.
int SlotsHeldBy(Server& server, const std::string& address) {
  const std::string network = NetworkOf(address);
  int held = 0;
  for (int slot = 1; slot < ConnectionSlots; ++slot) {
    if (server.sockets.State(slot) == StateClosed) continue;
    if (NetworkOf(server.sockets.RemoteAddress(slot)) == network) ++held;
  }
  return held;
}

bool RequesterBanned(Server& server) {
  return !server.settings.Banned.empty() && IsBanned(server.settings, server.sockets.RequestAddress());
}

// Whether the requester's network (its address, or an IPv6 address's /64)
// already holds `MaxPerAddress` connections, on slots or waiting for one; a
// trusted proxy speaks for many visitors and has no such limit. The address
// is looked up only when the limit could bite: with fewer connections than
// one network may hold, none can.
bool AddressHoldsItsShare(Server& server) {
  const std::int64_t limit = SettingNumber(server.settings.MaxPerAddress, 32);
  if (limit <= 0 || TakenSlots(server) + server.sockets.Waiting() < limit) return false;
  const std::string address = server.sockets.RequestAddress();
  if (address.empty() || IsTrustedProxy(server.settings, address)) return false;
  return SlotsHeldBy(server, address) + server.sockets.WaitingFrom(address) >= limit;
}

// A slot drawn uniformly among the free drawable ones; 0 when none is free.
// Drawing among all of them until a free one comes up is uniform over the
// free ones and, as most slots are free most of the time, looks at one or
// two; only when draws keep hitting taken slots are the free ones counted.
int DrawFreeSlot(Server& server) {
  constexpr int Draws = 8;
  std::uniform_int_distribution<int> anySlot(FirstDrawnSlot, LastDrawnSlot);
  for (int attempt = 0; attempt < Draws; ++attempt) {
    const int slot = anySlot(server.random);
    if (server.sockets.State(slot) == StateClosed) return slot;
  }
  int freeSlots = 0;
  for (int slot = FirstDrawnSlot; slot <= LastDrawnSlot; ++slot) {
    if (server.sockets.State(slot) == StateClosed) ++freeSlots;
  }
  if (freeSlots == 0) return 0;
  int nth = std::uniform_int_distribution<int>(0, freeSlots - 1)(server.random);
  for (int slot = FirstDrawnSlot; slot <= LastDrawnSlot; ++slot) {
    if (server.sockets.State(slot) == StateClosed && nth-- == 0) return slot;
  }
  return 0;
}

}  // namespace

bool AdmitConnection(Server& server) {
  if (server.panel.ShutdownTicked()) {
    ++server.state.RefusedShutdown;
    server.sockets.Refuse();
    return false;
  }
  if (RequesterBanned(server)) {
    ++server.state.RefusedBanned;
    server.sockets.TurnAway(BannedAnswer(server));
    return false;
  }
  if (AddressHoldsItsShare(server)) {
    ++server.state.RefusedAddressShare;
    server.sockets.TurnAway(ShareRefusalAnswer(server));
    return false;
  }
  return true;
}

bool ConnectionRequest(Server& server) {
  ServerState& state = server.state;
  server.panel.SetLight(LightRed);
  // Refused requests are closed at once, uncounted: unanswered while shut
  // down, a banned address told so. The share was settled when the
  // connection was admitted: it is counted there already.
  const bool shutDown = server.panel.ShutdownTicked();
  if (shutDown || RequesterBanned(server)) {
    if (shutDown) {
      ++state.RefusedShutdown;
      server.sockets.Refuse();
    } else {
      ++state.RefusedBanned;
      server.sockets.TurnAway(BannedAnswer(server));
    }
    server.panel.SetLight(LightGreen);
    return true;
  }
  const int slot = DrawFreeSlot(server);
  if (slot == 0) return false;  // the light stays red while the request waits

  try {
    state.RequestBuffer[slot].clear();
    state.RequestProcessed[slot] = false;
    // The time limit and the response time count from the accept.
    const DateTime accepted = server.clock.Now() - server.sockets.RequestWaited();
    server.sockets.Accept(slot);
    ++state.TotalConnections;
    state.ConnectTime[slot] = accepted;
  } catch (const std::exception&) {
    CloseConnection(server, slot);
  }
  server.panel.SetLight(LightGreen);
  return true;
}

namespace {

// The usual header lines, under a status that says to come back shortly.
std::string ComeBackShortlyAnswer(const Server& server, std::string_view body) {
  return FramedResponse(
      StatusHeaderPrefix(server, "HTTP/1.0 503 Service Unavailable\r\nRetry-After: 5\r\n"), body);
}

}  // namespace

std::string ShareRefusalAnswer(Server& server) {
  return ComeBackShortlyAnswer(
      server, "<p>Too many connections from your address. Please try again in a few seconds.</p>\r\n");
}

void DataArrival(Server& server, int slot, std::string_view data) {
  if (!IsServingSlot(slot)) return;
  ServerState& state = server.state;
  // A connection carries one request; what follows it is not read.
  if (state.RequestProcessed[slot]) return;
  std::string& buffer = state.RequestBuffer[slot];
  buffer.append(data);
  const IntakeResult result = TestRequestComplete(buffer);
  if (result.intake == Intake::Refused) {
    ++state.DroppedOversized;
    CloseConnection(server, slot);
  } else if (result.intake == Intake::Complete) {
    buffer.resize(result.requestLength);
    state.RequestProcessed[slot] = true;
    ProcessRequest(server, slot);
  } else if (TestRequestWhole(buffer).intake == Intake::Complete) {
    // Whole, yet never a request the server answers (a HEAD, an unknown
    // method): nothing is left to wait for.
    CloseConnection(server, slot);
  }
}

// The request's route and answer; ProcessRequest times it for the metrics.
void ProcessWholeRequest(Server& server, int slot);

void ProcessRequest(Server& server, int slot) {
  const double began = MonotonicSeconds();
  ProcessWholeRequest(server, slot);
  RecordRequestDuration(server, MonotonicSeconds() - began);
}

void ProcessWholeRequest(Server& server, int slot) {
  try {
    const std::string request = server.state.RequestBuffer[slot];
    if (RefuseBannedVisitor(server, slot)) return;
    const std::size_t blank = request.find(' ');
    if (blank == std::string::npos) throw Failure("no blank in the request");
    const std::string_view method = std::string_view(request).substr(0, blank);
    const bool conversation = ConversationOn(server.settings);
    if (method == "GET") {
      if (conversation && IsListenRequest(request)) {
        OpenListenerStream(server, slot, request);
      } else if (conversation && IsOlderRequest(request)) {
        AnswerOlderMessages(server, slot, request);
      } else {
        SendResponse(server, ProcessGetRequest(server, request, server.state.HttpHeaderPrefix), slot);
      }
    } else if (method == "POST") {
      if (RefuseCrossSitePost(server, request, slot)) return;
      const std::string_view path = TextUpToBlank(request, 5);
      if (path == "/UserLogin.X") {
        ProcessUserLogin(server, request, server.state.HttpHeaderPrefix, static_cast<std::int16_t>(slot));
      } else if (path == "/Forum.X" && conversation) {
        ConversationExchange(server, static_cast<std::int16_t>(slot), request);
      } else if (path == "/Forum.X") {
        ChatExchange(server, static_cast<std::int16_t>(slot), request);
      }
    }
  } catch (const std::exception&) {
    CloseConnection(server, slot);
    return;
  }
  // Any other method or path, or a form without its fields, gets no answer:
  // its slot is freed at once rather than held to the time limit. A stream
  // has left its slot already.
  if (server.sockets.State(slot) != StateClosed && !server.sockets.Answered(slot)) {
    CloseConnection(server, slot);
  }
}

std::string ProcessGetRequest(Server& server, std::string_view request, std::string_view prefix) {
  const std::string_view path = TextUpToBlank(request, 4);
  if (path == "/Gabbleton/") return FramedResponse(prefix, LoginFormPage(server));
  if (path == "/Ad/") return FramedResponse(prefix, AdvertisementLine(server));
  if (path == "/Stats/") return FramedResponse(prefix, StatisticsPage(server));
  return FramedResponse(prefix, PointerPage(server));
}

std::string PointerPage(Server& server) {
  std::string page = "Please use the <A HREF=";
  page.append(Quote).append(LinkBase(server.settings, "http://", server.sockets.LocalAddress(),
                                     TrimSpaces(server.settings.PortNumber)));
  page.append("/Gabbleton/").append(Quote);
  page.append(">Gabbleton Forum Selection form.</A>").append(CrLf);
  return page;
}

void SendComplete(Server& server, int slot) { CloseConnection(server, slot); }

void PeerClosed(Server& server, int slot) {
  if (!IsServingSlot(slot) || server.sockets.State(slot) == StateClosed) return;
  // A restart cleared the accept time: that connection adds nothing.
  const DateTime accepted = server.state.ConnectTime[slot];
  if (accepted != ZeroDateTime) {
    server.state.TotalResponseTime +=
        static_cast<double>(SecondsBetween(accepted, server.clock.Now()));
  }
  // Nobody is left to answer, so the slot is free at once; an answer still
  // going out frees it when its send completes.
  if (!server.sockets.Sending(slot)) CloseConnection(server, slot);
}

void SocketError(Server& server, int slot) {
  if (slot < 0 || slot >= ConnectionSlots) return;
  server.state.RequestBuffer[slot].clear();
  server.state.RequestProcessed[slot] = false;
  server.sockets.Close(slot);
}

void TurnEnding(Server& server) {
  std::vector<TurnKeep> refused = CommitTurnKeeps(server);
  FlushLogs(server);
  if (refused.empty()) return;
  // Answers made in this turn may show the posts that were not kept: none
  // goes out. Each poster is told its post was not stored; anyone else is
  // asked to load the page again.
  const std::vector<int> withheld = server.sockets.DropHeldOutput();
  for (TurnKeep& keep : refused) {
    if (!keep.Refused) continue;
    try {
      keep.Refused();
    } catch (const std::exception&) {
      CloseConnection(server, keep.Slot);  // as a request that fails midway
    }
  }
  for (const int slot : withheld) {
    if (server.sockets.Answered(slot)) continue;
    SendResponse(server,
                 ComeBackShortlyAnswer(server,
                                       "<p>The history file cannot be written just now, so this "
                                       "page could not be made. Please load it again in a "
                                       "moment.</p>\r\n"),
                 slot);
  }
}

void CloseConnection(Server& server, int slot) {
  if (!IsServingSlot(slot)) return;
  server.state.RequestBuffer[slot].clear();
  server.state.RequestProcessed[slot] = false;
  server.sockets.Close(slot);
}

void CheckConnectionTimeouts(Server& server) {
  const DateTime now = server.clock.Now();
  for (int slot = 1; slot <= server.state.MaxConnections; ++slot) {
    int limit = 0;
    switch (server.sockets.State(slot)) {
      case StateListening:
      case StateConnecting:
      case StateConnected:
      case StateClosing:
        limit = 30;
        break;
      case StateError:
        limit = 10;
        break;
      default:
        continue;
    }
    if (SecondsBetween(server.state.ConnectTime[slot], now) > limit) CloseConnection(server, slot);
  }
}

}  // namespace gabbleton
