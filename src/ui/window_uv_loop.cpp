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

// Runs what is due, then arms the timer for the loop's next deadline; -1
// means no timer is pending and only the descriptor can wake the loop. A
// loop with nothing left to keep it alive also answers 0, which must not
// turn into a busy timer.
void UvLoopDriver::RunOnce() {
  // libuv forbids running a loop from inside its own callbacks.
  if (stopped_ || running_) return;
  running_ = true;
  uv_run(loop_, UV_RUN_NOWAIT);
  running_ = false;
  uv_update_time(loop_);
  const int timeout = uv_backend_timeout(loop_);
  if (timeout < 0 || !uv_loop_alive(loop_)) {
    timer_.stop();
  } else {
    timer_.start(timeout);
  }
}

}  // namespace gabbleton
