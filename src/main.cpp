// Picks the front end: the operator window when a display is available,
// otherwise headless.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "common/daemon_log.h"
#include "common/trim.h"
#include "config/settings_check.h"
#include "config/settings_file.h"
#include "control/ctl_client.h"
#include "control/protocol.h"
#include "history/sqlite_restore.h"
#include "server/state.h"
#include "ui/front_end.h"

namespace {

void PrintUsage() {
  std::printf(
      "Usage: gabbleton [--headless] [--verbose] [--control PATH|none]\n"
      "       gabbleton ctl [--json] [--control PATH] COMMAND [ARGUMENT...]\n"
      "       gabbleton restore BACKUP [--history FILE]\n"
      "       gabbleton --check [FILE]\n"
      "Web chat-forum server. Serves browsers over HTTP/1.0 on the port set in\n"
      "Gabbleton.INI (8001 by default) and keeps its settings, templates and logs\n"
      "in the working directory.\n"
      "\n"
      "  --headless   run without the operator window\n"
      "  --verbose    headless: print the statistics on stderr at each update\n"
      "  --control PATH  the control socket for 'gabbleton ctl' (the path in\n"
      "               GABBLETON_CONTROL, else gabbleton.sock; 'none' opens none)\n"
      "  --check [FILE]  check Gabbleton.INI (or FILE), change nothing, and exit:\n"
      "               0 sound, 1 problems (on stderr) or no file, 2 unreadable\n"
      "  --help       show this help and exit\n"
      "  --version    show the version and exit\n"
      "\n"
      "Headless operator commands: SIGHUP reloads Gabbleton.INI and the templates\n"
      "(everyone stays; 'gabbleton ctl reload' says what took effect), SIGUSR1\n"
      "toggles Server Shutdown, SIGUSR2 saves the settings, SIGINT and SIGTERM exit.\n"
      "Every operator command, in both modes: 'gabbleton ctl --help'.\n"
      "\n"
      "'gabbleton restore BACKUP' puts a copy made by 'gabbleton ctl backup' in\n"
      "place of the history file (HistoryFile of Gabbleton.INI in the working\n"
      "directory, or FILE) while the server is stopped. The backup is checked\n"
      "and given the owner, group and mode of the file it replaces; the file's\n"
      "stale log is removed, so a crashed state is not replayed over it.\n");
}

// Collects what loading the settings would show in message boxes: it
// matters only when no history file comes of it.
class QuietPanel : public gabbleton::OperatorPanel {
 public:
  void Beep() override {}
  void SetLight(std::uint32_t) override {}
  void ShowMessage(const std::string& text, gabbleton::MessageIcon, const std::string&) override {
    shown += " " + text;
  }
  bool ShutdownTicked() override { return false; }
  void SetCaption(const std::string&) override {}
  void SetServerUpLabel(const std::string&) override {}
  void ShowStatistics(const gabbleton::StatisticsDisplay&) override {}

  std::string shown;
};

// `gabbleton restore BACKUP [--history FILE]`: 0 restored, 1 refused, 2 a
// usage error.
int RunRestore(int argc, char** argv) {
  std::string backup;
  std::string history;
  bool historyGiven = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage();
      return 0;
    }
    if (arg == "--history" && i + 1 < argc) {
      history = argv[++i];
      historyGiven = true;
    } else if (backup.empty() && !arg.empty() && !arg.starts_with("--")) {
      backup = arg;
    } else {
      std::fprintf(stderr, "Usage: gabbleton restore BACKUP [--history FILE]\n");
      return 2;
    }
  }
  if (backup.empty()) {
    std::fprintf(stderr, "Usage: gabbleton restore BACKUP [--history FILE]\n");
    return 2;
  }
  if (!historyGiven) {
    // Loading would make an empty settings file where there is none.
    if (!std::filesystem::exists(gabbleton::SettingsFileName)) {
      std::fprintf(stderr,
                   "gabbleton restore: no %s here; run it in the server's working directory "
                   "or name the history file with --history FILE\n",
                   gabbleton::SettingsFileName);
      return 1;
    }
    gabbleton::ServerSettings settings;
    QuietPanel panel;
    std::ostringstream warnings;
    gabbleton::LoadSettings(settings, panel, warnings);
    history = std::string(gabbleton::TrimSpaces(settings.HistoryFile));
    if (history.empty()) {
      const std::string shown = panel.shown.empty() ? "" : " (" + panel.shown.substr(1) + ")";
      std::fprintf(stderr, "gabbleton restore: %s names no HistoryFile%s; name it with --history FILE\n",
                   gabbleton::SettingsFileName, shown.c_str());
      return 1;
    }
  }
  std::string report;
  if (!gabbleton::RestoreHistory(backup, history, report)) {
    std::fprintf(stderr, "gabbleton restore: %s\n", report.c_str());
    return 1;
  }
  std::printf("%s\n", report.c_str());
  return 0;
}

#ifdef GABBLETON_WINDOW
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// A display the window can open. The toolkit ends the program when it cannot
// reach the display it is given, so a local display whose socket is gone (a
// stale DISPLAY in a remote shell, say) counts as none.
bool DisplayAvailable() {
  const std::string wayland = Environment("WAYLAND_DISPLAY");
  if (!wayland.empty()) {
    const std::string runtime = Environment("XDG_RUNTIME_DIR");
    if (wayland.front() == '/' || std::filesystem::exists(runtime + "/" + wayland)) return true;
  }
  const std::string x11 = Environment("DISPLAY");
  if (x11.empty()) return false;
  if (x11.front() != ':') return true;  // a remote display: let the toolkit try it
  const std::string number = x11.substr(1, x11.find('.') - 1);
  return std::filesystem::exists("/tmp/.X11-unix/X" + number);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "ctl") return gabbleton::RunCtl(argc - 2, argv + 2);
  if (argc >= 2 && std::string_view(argv[1]) == "restore") return RunRestore(argc - 2, argv + 2);
  if (argc >= 2 && std::string_view(argv[1]) == "--check") {
    if (argc > 3) {
      std::fprintf(stderr, "Usage: gabbleton --check [FILE]\n");
      return 2;
    }
    const std::string file = argc == 3 ? argv[2] : gabbleton::SettingsFileName;
    return gabbleton::RunSettingsCheck(file, std::cout, std::cerr);
  }
  bool headless = false;
  gabbleton::FrontEndOptions options;
  // The variable names the socket for the server and ctl alike; --control wins.
  if (const auto named = gabbleton::NamedControlPath()) options.controlPath = *named;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage();
      return 0;
    }
    if (arg == "--version") {
      std::printf("gabbleton %s\n", gabbleton::ServerVersionText);
      return 0;
    }
    if (arg == "--headless") {
      headless = true;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--control" && i + 1 < argc) {
      const std::string_view path = argv[++i];
      options.controlPath = path == "none" ? std::string() : std::string(path);
    } else {
      std::fprintf(stderr, "gabbleton: unknown option '%s'\nTry 'gabbleton --help'.\n", argv[i]);
      return 2;
    }
  }
  // A peer that goes away mid-answer must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
#ifdef GABBLETON_WINDOW
  if (!headless) {
    if (DisplayAvailable()) return gabbleton::RunWindow(argc, argv, options);
    gabbleton::LogInfo("no display available, running headless");
  }
#else
  if (!headless) gabbleton::LogInfo("built without the window, running headless");
#endif
  return gabbleton::RunHeadless(options);
}
