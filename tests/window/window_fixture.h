// The real operator window on a real runtime: started in a temporary working
// directory, from a settings file that names a free port on 127.0.0.1, with
// the libuv loop run from Qt's event loop as the program runs it. Helpers
// find and close the message boxes the window shows, and talk HTTP to the
// server. Every wait is bounded.
#pragma once

#include <QByteArray>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "free_port.h"
#include "ui/runtime.h"
#include "ui/window_main_form.h"
#include "ui/window_uv_loop.h"

namespace gabbleton::window_test {

// Test classes register themselves; the test program runs them all.
using TestFactory = std::function<std::unique_ptr<QObject>()>;
std::vector<TestFactory>& TestClasses();

template <typename Test>
struct RegisterTest {
  RegisterTest() {
    TestClasses().push_back([] { return std::unique_ptr<QObject>(std::make_unique<Test>()); });
  }
};

// Base of the test classes: while a class runs, the offscreen platform's
// warning about fixed-size windows, which every shown window and message
// box raises and which says nothing about them, is kept out of the log.
class WindowTestCase : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();

 private:
  QtMessageHandler previous_ = nullptr;
};

struct StartOptions {
  // Lines of the [Gabbleton] section beyond the port and server name, CrLf-ended.
  std::string settings = "LogSettings=2\r\n";
  // Forum names after "Main Forum", in order.
  std::vector<std::string> forums;
};

class WindowFixture {
 public:
  WindowFixture() = default;
  ~WindowFixture();
  WindowFixture(const WindowFixture&) = delete;
  WindowFixture& operator=(const WindowFixture&) = delete;

  // Writes the settings file, starts the server, shows the window. False
  // (with the reason in error()) when any step failed.
  bool Start(const StartOptions& options = {});

  MainForm& form() { return *form_; }
  Server& server() { return runtime_->server(); }
  int port() const { return port_; }
  const QString& error() const { return error_; }
  QString Path(const QString& name) const { return dir_.filePath(name); }

  template <typename Control>
  Control* Find(const char* name) {
    return form_->findChild<Control*>(QString::fromLatin1(name));
  }

 private:
  // One attempt of Start on a newly drawn port.
  bool StartOnFreePort(const StartOptions& options);

  QTemporaryDir dir_;
  QString previousDir_;
  int port_ = 0;
  QString error_;
  std::unique_ptr<MainForm> form_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<UvLoopDriver> driver_;
};

// A message box as the operator saw it.
struct ShownBox {
  QString text;
  QMessageBox::Icon icon;
  QString title;
};

// Every message box now shown, oldest first; each is closed and gone after.
std::vector<ShownBox> TakeMessageBoxes();

// The operator's hands: a click on a list entry (scrolled into view first),
// and a text box emptied and typed into key by key.
void ClickRow(QListWidget* list, int row);
void Retype(QLineEdit* box, const QString& text);

// Sends a request to 127.0.0.1:port and gathers what comes back until the
// server closes the connection. closed says whether it did within the limit.
struct Exchange {
  bool connected = false;
  bool closed = false;
  QByteArray answer;
};
Exchange SendRequest(int port, const QByteArray& request, int limitMs = 5000);

}  // namespace gabbleton::window_test
