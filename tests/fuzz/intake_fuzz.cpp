// Request intake and dispatch through fake sockets and a fake clock.
//
// The input is a little script: bytes are request text for the current
// connection, and a 0xFF byte followed by an operation byte ends the chunk
// gathered so far (it arrives as one DataArrival) and then does the operation:
//   0 a new connection becomes current     5 the answer's send completes
//   1 the next open connection is current  6 a socket error on it
//   2 nothing more (a chunk boundary)      7 Restart Server
//   3 the clock moves on N seconds (the    8 the pending chunk is repeated up
//     next byte) and the tick runs           to N KiB (the next byte)
//   4 the peer closes the connection       9 Server Shutdown is toggled
// Text before the first operation goes to a connection opened at the start.
//
// After every step: no request buffer is beyond what a request can ever need,
// a free slot holds no text, a connection gets at most one answer, every
// framed answer's Content-Length is its body's length, no answer carries a
// visitor's script tag, and no stored message counts as the operator's own
// (only the operator's window or control commands may post one).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/connections.h"
#include "app/startup.h"
#include "fakes.h"
#include "scratch_directory.h"

namespace {

using namespace gabbleton;
using namespace gabbleton::testing;

// Header section, the empty line, the largest body and the two characters
// old clients add: no buffer may hold more.
constexpr std::size_t LargestBuffer = MaxHeaderSection + 4 + MaxContentLength + 2;

constexpr unsigned char OperationMark = 0xFF;

// What the socket layer reads at most in one go. A GET is taken whole at its
// first arrival, so one arrival (and the few bytes before it) is all a GET
// ever holds.
constexpr std::size_t ReadBufferSize = 65536;

[[noreturn]] void Fail(const char* what, int slot) {
  std::fprintf(stderr, "invariant broken on slot %d: %s\n", slot, what);
  std::abort();
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ContainsIgnoringCase(std::string_view text, std::string_view lowerNeedle) {
  if (text.size() < lowerNeedle.size()) return false;
  for (std::size_t i = 0; i + lowerNeedle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < lowerNeedle.size() && Lower(text[i + k]) == lowerNeedle[k]) ++k;
    if (k == lowerNeedle.size()) return true;
  }
  return false;
}

// A framed answer: status line, header lines with "Content-Length:", an
// empty line, then exactly that many bytes.
void CheckFraming(std::string_view answer, int slot) {
  if (!answer.starts_with("HTTP/1.0 200 OK\r\n")) return;  // bare notices carry no frame
  const std::size_t headerEnd = answer.find("\r\n\r\n");
  if (headerEnd == std::string_view::npos) Fail("framed answer without an empty line", slot);
  const std::string_view header = answer.substr(0, headerEnd);
  const std::size_t field = header.find("Content-Length:");
  if (field == std::string_view::npos) Fail("framed answer without Content-Length", slot);
  std::size_t at = field + std::string_view("Content-Length:").size();
  while (at < header.size() && header[at] == ' ') ++at;
  std::size_t length = 0;
  bool digits = false;
  while (at < header.size() && header[at] >= '0' && header[at] <= '9') {
    length = length * 10 + static_cast<std::size_t>(header[at] - '0');
    digits = true;
    ++at;
  }
  if (!digits) Fail("Content-Length without a number", slot);
  if (answer.size() - (headerEnd + 4) != length) Fail("Content-Length is not the body's length", slot);
}

// One server per process: building a fresh one (its 101 participant tables
// of 101 slots each) costs more than a whole input, so each input starts
// from a copy of the server as initialization first left it.
struct Run {
  FakeSockets sockets;
  FakePanel panel;
  FakeClock clock;
  Server server{sockets, panel, clock};
  ServerState initialState;
  ServerSettings initialSettings;
  StatisticsDisplay initialStatistics;
  std::vector<int> open;    // slots this input connected, in order
  std::size_t current = 0;  // index into open
  std::vector<std::size_t> sentAtAccept = std::vector<std::size_t>(ConnectionSlots, 0);
  std::vector<std::size_t> sentChecked = std::vector<std::size_t>(ConnectionSlots, 0);

  Run() {
    server.settings.ForumsList = {"Main Forum", "Chess"};
    server.settings.MaxMessages = 25;
    server.settings.IdleLimit = 120;
    server.settings.IdleLimitText = "120";
    server.settings.LocalServerName = "chat.example";
    InitializeServer(server);
    initialState = server.state;
    initialSettings = server.settings;
    initialStatistics = server.statistics;
  }

  // The server, its fakes and this run's records as before the first input.
  void Reset() {
    sockets = FakeSockets();
    panel = FakePanel();
    clock = FakeClock();
    server.state = initialState;
    server.settings = initialSettings;
    server.statistics = initialStatistics;
    server.random.seed(20261216);
    server.tickRunning = false;
    open.clear();
    current = 0;
    sentAtAccept.assign(ConnectionSlots, 0);
    sentChecked.assign(ConnectionSlots, 0);
    Connect();
  }

  int CurrentSlot() const { return open.empty() ? -1 : open[current]; }

  void Connect() {
    const std::size_t before = sockets.accepted.size();
    if (!ConnectionRequest(server) || sockets.accepted.size() == before) return;
    const int slot = sockets.accepted.back();
    sentAtAccept[static_cast<std::size_t>(slot)] = sockets.sent[slot].size();
    open.push_back(slot);
    current = open.size() - 1;
  }

  // The socket layer raises data only on a connected slot, and at most one
  // read buffer's worth at a time.
  void Deliver(std::string& chunk) {
    const int slot = CurrentSlot();
    for (std::size_t at = 0; at < chunk.size(); at += ReadBufferSize) {
      if (slot <= 0 || sockets.states[slot] != StateConnected) break;
      DataArrival(server, slot, std::string_view(chunk).substr(at, ReadBufferSize));
    }
    chunk.clear();
  }

  void Operate(unsigned char operation, const std::uint8_t*& at, const std::uint8_t* end,
               std::string& chunk) {
    const int slot = CurrentSlot();
    switch (operation % 10) {
      case 0:
        Connect();
        break;
      case 1:
        if (!open.empty()) current = (current + 1) % open.size();
        break;
      case 3: {
        const int seconds = at < end ? *at++ : 5;
        clock.now += seconds;
        HousekeepingTick(server);
        break;
      }
      case 4:
        if (slot > 0 && sockets.states[slot] == StateConnected) {
          sockets.states[slot] = StateClosing;
          PeerClosed(server, slot);
        }
        break;
      case 5:
        if (slot > 0 && sockets.states[slot] != StateClosed &&
            sockets.sent[slot].size() > sentAtAccept[static_cast<std::size_t>(slot)]) {
          SendComplete(server, slot);
        }
        break;
      case 6:
        if (slot > 0 && sockets.states[slot] != StateClosed) {
          sockets.states[slot] = StateError;
          SocketError(server, slot);
        }
        break;
      case 7:
        InitializeServer(server);
        break;
      case 8: {
        const std::size_t wanted = static_cast<std::size_t>(at < end ? *at++ : 1) * 1024;
        if (!chunk.empty()) {
          const std::string piece = chunk;
          while (chunk.size() + piece.size() <= wanted) chunk += piece;
        }
        return;  // the grown chunk is still pending
      }
      case 9:
        panel.shutdown = !panel.shutdown;
        break;
      default:
        break;
    }
  }

  void Check() {
    for (int slot = 1; slot < ConnectionSlots; ++slot) {
      const std::string& buffer = server.state.RequestBuffer[static_cast<std::size_t>(slot)];
      if (buffer.size() > LargestBuffer) Fail("request buffer beyond any request", slot);
      if (sockets.states[slot] == StateClosed && !buffer.empty()) Fail("free slot holds text", slot);
      const auto& sent = sockets.sent[slot];
      if (sent.size() > sentAtAccept[static_cast<std::size_t>(slot)] + 1) {
        Fail("more than one answer on one connection", slot);
      }
      // Each answer is read once, when it is new.
      std::size_t& checked = sentChecked[static_cast<std::size_t>(slot)];
      for (; checked < sent.size(); ++checked) {
        CheckFraming(sent[checked], slot);
        if (ContainsIgnoringCase(sent[checked], "<script")) {
          Fail("a visitor's script tag in a page", slot);
        }
      }
    }
    for (const ForumMessageList& messages : server.state.ForumMessages) {
      for (const StoredMessage& message : messages) {
        if (message.FromOperator) Fail("a visitor's message shown as the operator's", 0);
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  gabbleton::fuzzing::EnterScratchDirectory(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Run run;
  run.Reset();
  std::string chunk;
  const std::uint8_t* at = data;
  const std::uint8_t* const end = data + size;
  while (at < end) {
    const std::uint8_t byte = *at++;
    if (byte != OperationMark || at == end) {
      chunk += static_cast<char>(byte);
      continue;
    }
    const unsigned char operation = *at++;
    if (operation % 10 != 8) run.Deliver(chunk);
    run.Operate(operation, at, end, chunk);
    run.Check();
  }
  run.Deliver(chunk);
  run.Check();
  if (const char* dump = std::getenv("GABBLETON_FUZZ_DUMP")) {
    // For writing seeds: every answer, to see the fields a next request needs.
    if (dump[0] != '\0') {
      for (const auto& [slot, texts] : run.sockets.sent) {
        for (const std::string& text : texts) std::fprintf(stderr, "--- slot %d\n%s\n", slot, text.c_str());
      }
    }
  }
  return 0;
}
