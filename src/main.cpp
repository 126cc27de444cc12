// Picks the front end: the operator window when a display is available,
// otherwise headless.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "control/ctl_client.h"
#include "server/state.h"
#include "ui/front_end.h"

namespace {

void PrintUsage() {
  std::printf(
      "Usage: gabbleton [--headless] [--verbose] [--control PATH|none]\n"
      "       gabbleton ctl [--json] [--control PATH] COMMAND [ARGUMENT...]\n"
      "Web chat-forum server. Serves browsers over HTTP/1.0 on the port set in\n"
      "Gabbleton.INI (8001 by default) and keeps its settings, templates and logs\n"
      "in the working directory.\n"
      "\n"
      "  --headless   run without the operator window\n"
      "  --verbose    headless: print the statistics on stderr at each update\n"
      "  --control PATH  the control socket for 'gabbleton ctl' (gabbleton.sock\n"
      "               by default; 'none' opens none)\n"
      "  --help       show this help and exit\n"
      "  --version    show the version and exit\n"
      "\n"
      "Headless operator commands: SIGHUP restarts the server, SIGUSR1 toggles\n"
      "Server Shutdown, SIGUSR2 saves the settings, SIGINT and SIGTERM exit.\n"
      "Every operator command, in both modes: 'gabbleton ctl --help'.\n");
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
  bool headless = false;
  gabbleton::FrontEndOptions options;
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
    std::fprintf(stderr, "gabbleton: no display available, running headless\n");
  }
#else
  if (!headless) std::fprintf(stderr, "gabbleton: built without the window, running headless\n");
#endif
  return gabbleton::RunHeadless(options);
}
