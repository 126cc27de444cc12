#include "ui/window_uv_loop.h"

namespace gabbleton {

UvLoopDriver::UvLoopDriver(uv_loop_t* loop)
    : loop_(loop), notifier_(uv_backend_fd(loop), QSocketNotifier::Read) {
  QObject::connect(&notifier_, &QSocketNotifier::activated, &notifier_, [this] { RunOnce(); });
  timer_.setSingleShot(true);
  // A coarse timer may fire up to 5% early, which would only cost an idle run.
  timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { RunOnce(); });
  // The first run takes whatever start-up left pending.
  timer_.start(0);
}

UvLoopDriver::~UvLoopDriver() { Stop(); }

void UvLoopDriver::Stop() {
  stopped_ = true;
  notifier_.setEnabled(false);
  timer_.stop();
}

void UvLoopDriver::RunSoon() {
  // From inside a run, the run's own end sets the timer again.
  if (!stopped_ && !running_) timer_.start(0);
}

namespace {
// A zero timeout means work is already due (a new watcher to register with
// the backend, a pending callback, a handle closing): it runs at once rather
// than after another turn of Qt's loop, a few rounds at most so window
// events are never held up for long.
constexpr int MaxRoundsPerRun = 4;
}  // namespace

// Runs what is due, then arms the timer for the loop's next deadline; -1
// means no timer is pending and only the descriptor can wake the loop. A
// loop with nothing left to keep it alive also answers 0, which must not
// turn into a busy timer.
void UvLoopDriver::RunOnce() {
  // libuv forbids running a loop from inside its own callbacks.
  if (stopped_ || running_) return;
  running_ = true;
  int timeout = 0;
  for (int round = 0; round < MaxRoundsPerRun && timeout == 0; ++round) {
    uv_run(loop_, UV_RUN_NOWAIT);
    uv_update_time(loop_);
    timeout = uv_loop_alive(loop_) ? uv_backend_timeout(loop_) : -1;
  }
  running_ = false;
  if (timeout < 0) {
    timer_.stop();
  } else {
    timer_.start(timeout);
  }
}

}  // namespace gabbleton
