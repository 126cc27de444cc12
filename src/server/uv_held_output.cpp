// Output held until a turn of the loop ends: a turn's posts are committed to
// the history file together, and no answer made in the turn goes out before
// that commit. What the core sends, writes or finishes meanwhile waits here
// in order, and goes out (or is thrown away) in the loop's check phase, which
// follows the turn's I/O callbacks.
#include <algorithm>

#include "server/connections.h"
#include "server/uv_connection.h"
#include "server/uv_sockets.h"

namespace gabbleton {

bool UvSockets::HoldOutput() {
  if (server_ == nullptr) return false;
  if (!holding_) {
    holding_ = true;
    uv_check_start(&turnEnd_, OnTurnEnd);
    // Held from the idle phase too, the loop must not then wait in its poll
    // for something to happen before the check phase lets it go.
    uv_idle_start(&idle_, OnIdle);
  }
  return true;
}

void UvSockets::OnTurnEnd(uv_check_t* check) {
  auto* self = static_cast<UvSockets*>(check->data);
  uv_check_stop(check);
  if (self->server_ != nullptr) TurnEnding(*self->server_);
  self->ReleaseHeldOutput();
  // The completions of what went out are raised now, as after a handler.
  self->RunDeferredWork();
}

void UvSockets::ReleaseHeldOutput() {
  holding_ = false;
  std::vector<HeldOutput> held;
  held.swap(held_);
  for (HeldOutput& output : held) {
    switch (output.kind) {
      case HeldOutput::Kind::Send: {
        Connection* connection = At(output.slot);
        if (connection == nullptr || connection->serial != output.serial) break;
        connection->completionDue = false;
        Send(output.slot, std::move(output.text));
        break;
      }
      case HeldOutput::Kind::Write:
        WriteNow(output.stream, output.text);
        break;
      case HeldOutput::Kind::Finish: {
        const auto found = streams_.find(output.stream);
        if (found == streams_.end()) break;
        found->second->finishHeld = false;
        FinishNow(output.stream, output.text);
        break;
      }
    }
  }
}

std::vector<int> UvSockets::DropHeldOutput() {
  holding_ = false;
  std::vector<HeldOutput> held;
  held.swap(held_);
  std::vector<int> slots;
  for (const HeldOutput& output : held) {
    if (output.kind == HeldOutput::Kind::Send) {
      Connection* connection = At(output.slot);
      if (connection == nullptr || connection->serial != output.serial) continue;
      connection->completionDue = false;
      connection->answered = false;
      if (std::find(slots.begin(), slots.end(), output.slot) == slots.end()) slots.push_back(output.slot);
      continue;
    }
    const auto found = streams_.find(output.stream);
    if (found == streams_.end()) continue;
    Connection* connection = found->second;
    if (connection->finishHeld) {
      // The core has let it go already: closed without a word.
      streams_.erase(found);
      Destroy(connection);
    } else {
      // Its page sees it end and opens it again.
      CutOffStream(connection);
    }
  }
  return slots;
}

}  // namespace gabbleton
