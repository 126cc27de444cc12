// The headless front end: the operator's commands arrive as signals and
// message boxes become lines on stderr.
#include <uv.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <string>

#include "config/settings_file.h"
#include "server/startup.h"
#include "ui/front_end.h"
#include "ui/runtime.h"

namespace gabbleton {

namespace {

std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

class HeadlessPanel : public OperatorPanel {
 public:
  explicit HeadlessPanel(bool verbose) : verbose_(verbose) {}

  void Beep() override {
    std::fputc('\a', stderr);
    std::fflush(stderr);
  }
  void SetLight(std::uint32_t) override {}
  void ShowMessage(const std::string& text, MessageIcon, const std::string& title) override {
    std::fprintf(stderr, "gabbleton: %s: %s\n", OneLine(title).c_str(), OneLine(text).c_str());
  }
  bool ShutdownTicked() override { return shutdown_; }
  void SetCaption(const std::string&) override {}
  void SetServerUpLabel(const std::string&) override {}
  void ShowStatistics(const StatisticsDisplay& d) override {
    if (!verbose_) return;
    std::fprintf(stderr,
                 "gabbleton: statistics: connections %s, per hour %s, current visitors %s, "
                 "peak visitors %s, avg response %s s, total visitors %s, avg stay %s s, "
                 "sent %s MB, bandwidth %s Kb/s, interval bytes %s, interval bandwidth %s Kb/s, "
                 "peak bandwidth %s Kb/s\n",
                 d.TotalConnectionCounter.c_str(), d.ConnectionsPer.c_str(),
                 d.CurrentVisitorCounter.c_str(), d.PeakVisitorCount.c_str(),
                 d.AvgResponseCounter.c_str(), d.TotalVisitorsCounter.c_str(),
                 d.TotalVisitorsTimeCounter.c_str(), d.MegTransmittedCounter.c_str(),
                 d.BandWidthCounter.c_str(), d.InstantBytesTransmitted.c_str(),
                 d.InstantBandwidthUsed.c_str(), d.PeakBandwidthUsed.c_str());
  }

  void SetShutdown(bool on) {
    shutdown_ = on;
    std::fprintf(stderr, "gabbleton: server shutdown %s\n",
                 on ? "on: new connections are refused" : "off: accepting connections");
  }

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
  Server& server = headless->runtime.server();
  switch (signum) {
    case SIGHUP:
      headless->runtime.FeedControlFollowers();
      InitializeServer(server);
      headless->runtime.FeedControlFollowers();
      std::fprintf(stderr, "gabbleton: server restarted\n");
      break;
    case SIGUSR1:
      headless->panel.SetShutdown(!headless->panel.ShutdownTicked());
      break;
    case SIGUSR2:
      if (SaveSettings(server.settings, server.panel)) {
        std::fprintf(stderr, "gabbleton: settings saved to %s\n", SettingsFileName);
      }
      break;
    default:  // SIGINT, SIGTERM: exit at once, without saving
      for (uv_signal_t& signal : headless->signals) {
        uv_close(reinterpret_cast<uv_handle_t*>(&signal), nullptr);
      }
      uv_stop(headless->runtime.loop());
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
    std::fprintf(stderr, "gabbleton: start-up failed: %s\n", e.what());
    return 1;
  }
  const int numbers[] = {SIGHUP, SIGUSR1, SIGUSR2, SIGINT, SIGTERM};
  for (std::size_t i = 0; i < headless.signals.size(); ++i) {
    uv_signal_init(headless.runtime.loop(), &headless.signals[i]);
    headless.signals[i].data = &headless;
    uv_signal_start(&headless.signals[i], OnSignal, numbers[i]);
  }
  const Server& server = headless.runtime.server();
  std::fprintf(stderr, "gabbleton %s: serving on port %d (headless)\n", ServerVersionText,
               static_cast<int>(ToInt32(LeadingNumber(server.settings.PortNumber))));
  uv_run(headless.runtime.loop(), UV_RUN_DEFAULT);
  headless.runtime.Stop();
  return 0;
}

}  // namespace gabbleton
