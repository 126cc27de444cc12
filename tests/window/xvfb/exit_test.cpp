// Exit from the File menu and from the close box end the real program at
// once with status 0. Runs the gabbleton binary on the X display it is given
// (a virtual one under xvfb-run): the menu is worked with real key presses
// (xdotool), the close box by the message a window manager sends when it is
// clicked (WM_DELETE_WINDOW). Every wait is bounded.
#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros None and Bool would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "free_port.h"

namespace {

using gabbleton::FreePort;

constexpr Window NoWindow = None;
constexpr Atom NoAtom = None;
#undef None
#undef Bool

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto WindowLimit = 20s;  // start-up on a busy machine
constexpr auto ExitLimit = 10s;    // "at once", with room for a loaded machine

// The program in a fresh working directory with its own settings file.
class Program {
 public:
  Program() {
    char pattern[] = "/tmp/gabbleton-exit-XXXXXX";
    if (mkdtemp(pattern) != nullptr) dir_ = pattern;
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // Its stderr went to a file: shown when it did not end well.
    if (!status_ || !WIFEXITED(*status_) || WEXITSTATUS(*status_) != 0) std::cerr << Said();
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The port is free when drawn but bound only later, so another program
  // may take it in between: a start that fails for that draws again.
  bool Start() {
    if (dir_.empty()) return false;
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (!Launch()) return false;
      const std::string said = WaitForStartLine();
      if (said.find("serving on port") != std::string::npos) return true;
      End();
      if (said.find("address already in use") == std::string::npos) return false;
    }
    return false;
  }

  // Starts the program on a newly drawn port, its stderr kept in its
  // directory so that a failed start can be told from a started one.
  bool Launch() {
    std::ofstream(dir_ / "Gabbleton.INI", std::ios::binary)
        << "[Gabbleton]\r\nPortNumber=" << FreePort()
        << "\r\nLocalServerName=127.0.0.1\r\nLogSettings=2\r\n[Forums]\r\n";
    std::error_code ignored;
    fs::remove(dir_ / "stderr.txt", ignored);
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(127);
      const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) dup2(err, 2);
      setenv("QT_QPA_PLATFORM", "xcb", 1);
      // Under the leak checker, the X11 platform's libraries' own leaks are
      // not the program's.
      std::string leaks = "suppressions=" GABBLETON_LSAN_SUPPRESSIONS;
      if (const char* given = getenv("LSAN_OPTIONS")) leaks = std::string(given) + ":" + leaks;
      setenv("LSAN_OPTIONS", leaks.c_str(), 1);
      execl(GABBLETON_BINARY, GABBLETON_BINARY, static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid_ > 0;
  }

  std::string Said() const {
    std::ifstream in(dir_ / "stderr.txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // What the program said by the time it started serving, failed to start,
  // ended or ran out of time.
  std::string WaitForStartLine() {
    const auto deadline = Clock::now() + WindowLimit;
    std::string said = Said();
    while (said.find("serving on port") == std::string::npos &&
           said.find("start-up failed") == std::string::npos && Clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return Said();
      }
      std::this_thread::sleep_for(50ms);
      said = Said();
    }
    return said;
  }

  // Ends a program that did not start as it should (its failure box blocks).
  void End() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }

  // The exit status once the program has ended within the limit.
  std::optional<int> WaitForExit(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!status_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

Atom Intern(Display* display, const char* name) { return XInternAtom(display, name, False); }

std::optional<long> WindowPid(Display* display, Window window) {
  Atom type = NoAtom;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::optional<long> pid;
  if (XGetWindowProperty(display, window, Intern(display, "_NET_WM_PID"), 0, 1, False,
                         XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && type == XA_CARDINAL && format == 32 && count == 1) {
    pid = *reinterpret_cast<long*>(data);
  }
  if (data != nullptr) XFree(data);
  return pid;
}

// The shown top-level window of process pid whose title starts with
// "Gabbleton" (no window manager runs, so top-level windows are the root's
// children); NoWindow when there is none yet.
Window MainWindowOf(Display* display, pid_t pid) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  Window found = NoWindow;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) {
    return NoWindow;
  }
  for (unsigned int i = 0; i < count && found == NoWindow; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) == 0 ||
        attributes.map_state != IsViewable || WindowPid(display, children[i]) != pid) {
      continue;
    }
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
      if (std::string(name).rfind("Gabbleton", 0) == 0) found = children[i];
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

Window WaitForMainWindow(Display* display, pid_t pid) {
  const auto deadline = Clock::now() + WindowLimit;
  while (Clock::now() < deadline) {
    const Window window = MainWindowOf(display, pid);
    if (window != NoWindow) return window;
    std::this_thread::sleep_for(50ms);
  }
  return NoWindow;
}

// The operator opens the File menu with Alt+F and picks E&xit with x.
bool ChooseExitFromMenu(Display*, Window window) {
  const std::string command = "xdotool windowfocus --sync " + std::to_string(window) +
                              " sleep 0.3 key alt+f sleep 0.5 key x";
  return std::system(command.c_str()) == 0;
}

// What a window manager sends when the operator clicks the close box.
bool ClickCloseBox(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = Intern(display, "WM_PROTOCOLS");
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(Intern(display, "WM_DELETE_WINDOW"));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
  XFlush(display);
  return sent;
}

struct Route {
  const char* name;
  bool (*act)(Display*, Window);
};

void PrintTo(const Route& route, std::ostream* out) { *out << route.name; }

// One connection to the display for the whole run: were the last client to
// leave, the X server would reset and refuse the next one for a moment.
class ExitTest : public testing::TestWithParam<Route> {
 protected:
  static void SetUpTestSuite() { display = XOpenDisplay(nullptr); }
  static void TearDownTestSuite() {
    if (display != nullptr) XCloseDisplay(display);
    display = nullptr;
  }
  static Display* display;
};

Display* ExitTest::display = nullptr;

TEST_P(ExitTest, EndsTheProgramAtOnceWithStatusZero) {
  ASSERT_NE(display, nullptr) << "no X display; run under xvfb-run";
  Program program;
  ASSERT_TRUE(program.Start());
  const Window window = WaitForMainWindow(display, program.pid());
  ASSERT_NE(window, NoWindow) << "the window did not show";
  // Still running with its window shown: nothing but the route ends it.
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(program.WaitForExit(0s).has_value());
  ASSERT_TRUE(GetParam().act(display, window));
  const std::optional<int> status = program.WaitForExit(ExitLimit);
  ASSERT_TRUE(status.has_value()) << "still running (or killed by a signal)";
  EXPECT_EQ(*status, 0);
}

INSTANTIATE_TEST_SUITE_P(Routes, ExitTest,
                         testing::Values(Route{"FileMenuExit", ChooseExitFromMenu},
                                         Route{"CloseBox", ClickCloseBox}),
                         [](const testing::TestParamInfo<Route>& info) { return info.param.name; });

}  // namespace
