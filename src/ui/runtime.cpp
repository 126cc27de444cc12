#include "ui/runtime.h"

#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "app/startup.h"
#include "common/trim.h"
#include "config/settings_file.h"
#include "conversation/member_entry.h"
#include "history/sqlite_history.h"
#include "stats/metrics.h"

namespace gabbleton {

namespace {
constexpr std::uint64_t TickIntervalMs = 5000;
}

namespace {

// Every listening reader holds a descriptor: a default shell's soft limit
// of 1,024 must not cap them, so the soft limit goes up to the hard one.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

Runtime::Runtime(OperatorPanel& panel) {
  RaiseDescriptorLimit();
  uv_loop_init(&loop_);
  sockets_ = std::make_unique<UvSockets>(&loop_);
  server_ = std::make_unique<Server>(*sockets_, panel, clock_);
  server_->streams = sockets_.get();
  server_->openHistory = OpenSqliteHistory;
  sockets_->Attach(*server_);
  uv_timer_init(&loop_, &tick_);
  tick_.data = this;
}

Runtime::~Runtime() {
  Stop();
  uv_loop_close(&loop_);
}

void Runtime::Start() {
  std::error_code ignored;
  settingsPath_ = std::filesystem::absolute(SettingsFileName, ignored).string();
  StartUp(*server_);
  RememberSettingsOnFile(*server_, settingsOnFile_);
  if (!TrimSpaces(server_->settings.MetricsAddress).empty()) {
    const MetricsEndpoint endpoint = ReadMetricsAddress(server_->settings.MetricsAddress);
    // The listener knows sockets only; what it answers is the stats room's.
    metrics_ = std::make_unique<UvMetrics>(&loop_, [this](const std::string& request) {
      const ProcessFigures figures{ResidentMemoryBytes(),
                                   static_cast<std::int64_t>(sockets_->Lingering())};
      return MetricsAnswer(*server_, request, figures);
    });
    metrics_->Open(endpoint.address, endpoint.port);
  }
  uv_timer_start(&tick_, OnTick, TickIntervalMs, TickIntervalMs);
  // Members' passwords are verified in the loop's thread pool.
  UsePasswordChecks(*server_, &loop_);
}

void Runtime::OpenControl(const std::string& path, ControlFrontEnd& frontEnd) {
  control_ = std::make_unique<UvControlSocket>(&loop_, *server_, frontEnd, &settingsOnFile_);
  control_->Open(path);
}

void Runtime::OnTick(uv_timer_t* timer) {
  auto* self = static_cast<Runtime*>(timer->data);
  HousekeepingTick(*self->server_);
}

void Runtime::FeedControlFollowers() {
  if (control_) control_->FeedFollowers();
}

void Runtime::Stop() {
  if (stopped_) return;
  stopped_ = true;
  uv_close(reinterpret_cast<uv_handle_t*>(&tick_), nullptr);
  if (control_) control_->Close();
  if (metrics_) metrics_->Close();
  StopPasswordChecks(*server_);
  sockets_->Shutdown();
  // Let the close callbacks run so every handle is freed.
  uv_run(&loop_, UV_RUN_DEFAULT);
}

}  // namespace gabbleton
