// The headless front end: the operator's commands arrive as signals (and
// through the control socket), and message boxes become lines of the daemon
// log on stderr.
#include <uv.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <string>

#include "app/reload.h"
#include "app/startup.h"
#include "common/daemon_log.h"
#include "ui/front_end.h"
#include "ui/runtime.h"

namespace gabbleton {

namespace {

class HeadlessPanel : public OperatorPanel {
 public:
  explicit HeadlessPanel(bool verbose) : verbose_(verbose) {}

  void Beep() override {
    std::fputc('\a', stderr);
    std::fflush(stderr);
  }
  void SetLight(std::uint32_t) override {}
  // The box's title only names the program, which the line names already.
  // A box without an icon is the loading's error report: a warning.
  void ShowMessage(const std::string& text, MessageIcon icon, const std::string&) override {
    switch (icon) {
      case MessageIcon::Critical: return LogError(text);
      case MessageIcon::Information: return LogInfo(text);
      case MessageIcon::Exclamation:
      case MessageIcon::None: return LogWarning(text);
    }
  }
  bool ShutdownTicked() override { return shutdown_; }
  void SetCaption(const std::string&) override {}
  void SetServerUpLabel(const std::string&) override {}
  void ShowStatistics(const StatisticsDisplay& d) override {
    if (!verbose_) return;
    LogInfo("statistics: connections " + d.TotalConnectionCounter + ", per hour " +
            d.ConnectionsPer + ", current visitors " + d.CurrentVisitorCounter +
            ", peak visitors " + d.PeakVisitorCount + ", avg response " + d.AvgResponseCounter +
            " s, total visitors " + d.TotalVisitorsCounter + ", avg stay " +
            d.TotalVisitorsTimeCounter + " s, sent " + d.MegTransmittedCounter +
            " MB, bandwidth " + d.BandWidthCounter + " Kb/s, interval bytes " +
            d.InstantBytesTransmitted + ", interval bandwidth " + d.InstantBandwidthUsed +
            " Kb/s, peak bandwidth " + d.PeakBandwidthUsed + " Kb/s");
  }

  // Whoever sets the mark (a signal, a command) writes the line that says so.
  void SetShutdown(bool on) { shutdown_ = on; }

 private:
  bool verbose_;
  bool shutdown_ = false;
};

// Without a window, nothing shows the records: only the shutdown mark
// lives in the front end.
class HeadlessControl : public ControlFrontEnd {
 public:
  explicit HeadlessControl(HeadlessPanel& panel) : panel_(panel) {}
  void SetShutdown(bool on) override { panel_.SetShutdown(on); }
  void SettingsChanged() override {}
  void StoresChanged() override {}

 private:
  HeadlessPanel& panel_;
};

struct Headless {
  HeadlessPanel panel;
  HeadlessControl control;
  Runtime runtime;
  std::array<uv_signal_t, 5> signals;
  explicit Headless(bool verbose) : panel(verbose), control(panel), runtime(panel) {}
};

void OnSignal(uv_signal_t* handle, int signum) {
  auto* headless = static_cast<Headless*>(handle->data);
  Runtime& runtime = headless->runtime;
  Server& server = runtime.server();
  switch (signum) {
    case SIGHUP:  // reload: everyone and everything stays
      // A smaller store lets old messages go: followers get them first.
      runtime.FeedControlFollowers();
      LogReload(ReloadSettings(server, runtime.settingsOnFile()), "SIGHUP");
      runtime.FeedControlFollowers();
      break;
    case SIGUSR1: {
      const bool on = !headless->panel.ShutdownTicked();
      headless->panel.SetShutdown(on);
      LogInfo(on ? "SIGUSR1: server shutdown on: new connections are refused"
                 : "SIGUSR1: server shutdown off: accepting connections");
      break;
    }
    case SIGUSR2:
      if (SaveRunningSettings(server, runtime.settingsOnFile(), server.panel)) {
        LogInfo("SIGUSR2: settings saved to " + runtime.settingsPath());
      }
      break;
    default:  // SIGINT, SIGTERM: exit at once, without saving
      LogInfo(signum == SIGINT ? "stopping: SIGINT" : "stopping: SIGTERM");
      for (uv_signal_t& signal : headless->signals) {
        uv_close(reinterpret_cast<uv_handle_t*>(&signal), nullptr);
      }
      uv_stop(runtime.loop());
      break;
  }
}

}  // namespace

int RunHeadless(const FrontEndOptions& options) {
  Headless headless(options.verbose);
  try {
    // The control socket first: a second server on it stops before its port.
    if (!options.controlPath.empty()) {
      headless.runtime.OpenControl(options.controlPath, headless.control);
    }
    headless.runtime.Start();
  } catch (const std::exception& e) {
    LogError(std::string("start-up failed: ") + e.what());
    return 1;
  }
  const int numbers[] = {SIGHUP, SIGUSR1, SIGUSR2, SIGINT, SIGTERM};
  for (std::size_t i = 0; i < headless.signals.size(); ++i) {
    uv_signal_init(headless.runtime.loop(), &headless.signals[i]);
    headless.signals[i].data = &headless;
    uv_signal_start(&headless.signals[i], OnSignal, numbers[i]);
  }
  LogInfo(ServingText(headless.runtime.server().settings, "headless", headless.runtime.settingsPath()));
  uv_run(headless.runtime.loop(), UV_RUN_DEFAULT);
  headless.runtime.Stop();
  return 0;
}

}  // namespace gabbleton
