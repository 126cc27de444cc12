// What both front ends run: the libuv loop, the socket slots, the server
// and its 5-second tick. The front end supplies the operator panel.
#pragma once

#include <uv.h>

#include <memory>

#include "app/reload.h"
#include "control/uv_control.h"
#include "net/uv_metrics.h"
#include "net/uv_sockets.h"
#include "server/server.h"

namespace gabbleton {

class Runtime {
 public:
  explicit Runtime(OperatorPanel& panel);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Start-up, the tick and, when MetricsAddress is set, the metrics
  // listener; throws when start-up fails.
  void Start();
  // Opens the control socket at path for the operator's commands; throws
  // when it cannot (another server answers on it, say).
  void OpenControl(const std::string& path, ControlFrontEnd& frontEnd);
  // Closes every handle and lets the loop finish them.
  void Stop();

  // Control-socket followers get what is stored: before and after a restart,
  // so none misses a message stored in the same turn.
  void FeedControlFollowers();

  uv_loop_t* loop() { return &loop_; }
  Server& server() { return *server_; }
  UvSockets& sockets() { return *sockets_; }
  // What the settings file held at the last read or save, for reload and Save.
  SettingsOnFile& settingsOnFile() { return settingsOnFile_; }
  // The settings file's full path, as start-up found it.
  const std::string& settingsPath() const { return settingsPath_; }

 private:
  static void OnTick(uv_timer_t* timer);

  uv_loop_t loop_;
  std::unique_ptr<UvSockets> sockets_;
  SystemClock clock_;
  std::unique_ptr<Server> server_;
  SettingsOnFile settingsOnFile_;
  std::string settingsPath_;
  uv_timer_t tick_;
  std::unique_ptr<UvControlSocket> control_;
  std::unique_ptr<UvMetrics> metrics_;
  bool stopped_ = false;
};

}  // namespace gabbleton
