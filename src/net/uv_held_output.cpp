// The end of a turn of the loop, and output held until then: a turn's posts
// are committed to the history file together, no answer made in the turn
// goes out before that commit, and its log lines go out in one write. What the core sends, writes or finishes meanwhile waits here
// in order, and goes out (or is thrown away) in the loop's check phase, which
// follows the turn's I/O callbacks.
#include <algorithm>

#include "net/socket_events.h"
#include "net/uv_connection.h"
#include "net/uv_sockets.h"

namespace gabbleton {

bool UvSockets::HoldOutput() {
  if (server_ == nullptr) return false;
  AskForTurnEnd();
  holding_ = true;
  return true;
}

void UvSockets::AskForTurnEnd() {
  if (turnEndDue_) return;
  turnEndDue_ = true;
  uv_check_start(&turnEnd_, OnTurnEnd);
  uv_prepare_start(&turnStart_, OnTurnStart);
  if (wake_) wake_();
}

// Asked before the loop's poll (from a timer or the idle phase), the turn
// must not then wait in the poll for something to happen before its end
// comes: with the idle handle active, the poll only looks.
void UvSockets::OnTurnStart(uv_prepare_t* prepare) {
  auto* self = static_cast<UvSockets*>(prepare->data);
  uv_prepare_stop(prepare);
  if (self->turnEndDue_) uv_idle_start(&self->idle_, OnIdle);
}

namespace {

// A turn holding this much output ends before its next request is handled,
// so that a run of large answers never waits all at once.
constexpr std::size_t HeldBytesBound = 256 * 1024;

}  // namespace

// Called only between two handlers, where a turn may end as well as at the
// check phase.
void UvSockets::EndTurnIfHoldingMuch() {
  if (holding_ && heldBytes_ >= HeldBytesBound) EndTurn();
}

void UvSockets::OnTurnEnd(uv_check_t* check) { static_cast<UvSockets*>(check->data)->EndTurn(); }

void UvSockets::EndTurn() {
  uv_check_stop(&turnEnd_);
  uv_prepare_stop(&turnStart_);
  turnEndDue_ = false;
  if (server_ != nullptr) TurnEnding(*server_);
  ReleaseHeldOutput();
  // The completions of what went out are raised now, as after a handler.
  RunDeferredWork();
}

void UvSockets::ReleaseHeldOutput() {
  holding_ = false;
  heldBytes_ = 0;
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
  heldBytes_ = 0;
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
