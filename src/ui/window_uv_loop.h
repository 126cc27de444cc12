// Runs the libuv loop inside Qt's event loop, on the one thread: Qt watches
// the loop's backend descriptor and its next timer, and each time either is
// due the loop runs once without waiting.
#pragma once

#include <uv.h>

#include <QSocketNotifier>
#include <QTimer>

namespace gabbleton {

class UvLoopDriver {
 public:
  explicit UvLoopDriver(uv_loop_t* loop);
  ~UvLoopDriver();
  UvLoopDriver(const UvLoopDriver&) = delete;
  UvLoopDriver& operator=(const UvLoopDriver&) = delete;

  // No more runs from Qt's side; the owner finishes the loop itself.
  void Stop();
  // Runs the loop once at the next turn of Qt's loop.
  void RunSoon();

 private:
  void RunOnce();

  uv_loop_t* loop_;
  QSocketNotifier notifier_;
  QTimer timer_;
  bool running_ = false;
  bool stopped_ = false;
};

}  // namespace gabbleton
