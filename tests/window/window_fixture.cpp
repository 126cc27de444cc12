/*
 * Runs the real form and server inside the test process on a loopback port, and drives them with
 * clicks, keystrokes and raw requests. Start writes a settings file into a temporary directory,
 * makes that the current directory, then builds the form, the runtime that refers to it and the
 * loop driver. Client and server share one thread, so a wait on a socket has to keep Qt's event
 * loop turning or no answer would come.
 */
#include "window_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <cerrno>
#include <cstdio>
#include <exception>

namespace gabbleton::window_test {

// The list is built on the first call, so static objects in other files can use it whatever order
// static initialization takes.
std::vector<TestFactory>& TestClasses() {
  static std::vector<TestFactory> classes;
  return classes;
}

namespace {

// Message handlers are plain functions without an object, so the handler to forward to is kept
// here; initTestCase sets it.
QtMessageHandler testLogHandler = nullptr;

void QuietPlatformWarnings(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (text.contains(QLatin1String("does not support propagateSizeHints"))) return;
  testLogHandler(type, context, text);
}

}  // namespace

void WindowTestCase::initTestCase() {
  previous_ = qInstallMessageHandler(QuietPlatformWarnings);
  testLogHandler = previous_;
}

void WindowTestCase::cleanupTestCase() { qInstallMessageHandler(previous_); }

namespace {

// options.settings lands inside the first section and must end in a line break, or the [Forums]
// header would join its last line.
QByteArray SettingsFileText(int port, const StartOptions& options) {
  QByteArray text = "[Gabbleton]\r\nPortNumber=" + QByteArray::number(port) +
                    "\r\nLocalServerName=127.0.0.1\r\n" + QByteArray::fromStdString(options.settings) +
                    "[Forums]\r\n";
  for (std::size_t i = 0; i < options.forums.size(); ++i) {
    char key[32];
    // Keys count from 1 with three digits: a first forum "Lobby" becomes Forum#001=Lobby.
    std::snprintf(key, sizeof(key), "Forum#%03zu=", i + 1);
    text += key + QByteArray::fromStdString(options.forums[i]) + "\r\n";
  }
  return text;
}

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Waits for the socket to become ready for `events` while Qt's event loop
// (and with it the server) runs; false when the deadline passes first.
bool WaitFor(int fd, short events, const QElapsedTimer& clock, int limitMs) {
  // The zero timeout keeps poll from blocking the server's thread; events run in qWait. An error
  // or hang-up also counts as ready, so callers check the result themselves.
  while (clock.elapsed() < limitMs) {
    pollfd entry{fd, events, 0};
    if (poll(&entry, 1, 0) > 0) return true;
    QTest::qWait(5);
  }
  return false;
}

}  // namespace

WindowFixture::~WindowFixture() {
  // The wake callback holds a bare pointer to the driver, so it is cleared before the driver goes.
  // The form goes last because the runtime refers to it.
  if (runtime_) runtime_->sockets().SetWake(nullptr);
  driver_.reset();
  if (runtime_) runtime_->Stop();
  runtime_.reset();
  form_.reset();
  if (!previousDir_.isEmpty()) QDir::setCurrent(previousDir_);
}

bool WindowFixture::Start(const StartOptions& options) {
  if (!dir_.isValid()) {
    error_ = QStringLiteral("no temporary directory");
    return false;
  }
  previousDir_ = QDir::currentPath();
  QDir::setCurrent(dir_.path());
  // The port is free when drawn but bound only later, so another program may
  // take it in between: draw again a few times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (StartOnFreePort(options)) return true;
    // Only a taken port is worth another draw; other failures end at once with their message in
    // error_.
    if (!error_.contains(QStringLiteral("address already in use"))) return false;
  }
  return false;
}

bool WindowFixture::StartOnFreePort(const StartOptions& options) {
  port_ = FreePort();
  QFile file(dir_.filePath(QStringLiteral("Gabbleton.INI")));
  if (port_ <= 0 || !file.open(QIODevice::WriteOnly) ||
      file.write(SettingsFileText(port_, options)) < 0) {
    error_ = QStringLiteral("cannot write the settings file");
    return false;
  }
  file.close();

  // A retry or second Start finds old objects here; the old runtime must go before form_ is
  // replaced.
  if (runtime_) runtime_->sockets().SetWake(nullptr);
  driver_.reset();
  runtime_.reset();
  form_ = std::make_unique<MainForm>();
  runtime_ = std::make_unique<Runtime>(*form_);
  form_->Attach(runtime_->server());
  try {
    runtime_->Start();
  } catch (const std::exception& e) {
    error_ = QString::fromLocal8Bit(e.what());
    return false;
  }
  form_->ShowSettings();
  driver_ = std::make_unique<UvLoopDriver>(runtime_->loop());
  runtime_->sockets().SetWake([driver = driver_.get()] { driver->RunSoon(); });
  form_->show();
  return true;
}

std::vector<ShownBox> TakeMessageBoxes() {
  std::vector<ShownBox> shown;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box == nullptr || !box->isVisible()) continue;
    shown.push_back({box->text(), box->icon(), box->windowTitle()});
    box->close();
  }
  // Boxes that delete themselves on close do so through a deferred event; sending it now removes
  // them before returning.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return shown;
}

void ClickRow(QListWidget* list, int row) {
  QListWidgetItem* item = list->item(row);
  if (item == nullptr) return;
  // The click uses viewport coordinates, so the row must be scrolled into view first.
  list->scrollToItem(item);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
}

// Real key events make the box's typing limit apply: with a limit of 4, "123456" leaves "1234".
void Retype(QLineEdit* box, const QString& text) {
  box->setFocus();
  box->selectAll();
  QTest::keyClick(box, Qt::Key_Delete);
  QTest::keyClicks(box, text);
}

Exchange SendRequest(int port, const QByteArray& request, int limitMs) {
  Exchange exchange;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return exchange;
  // One clock covers the whole exchange: 300 ms spent connecting leaves 700 of a 1000 ms limit for
  // the answer.
  QElapsedTimer clock;
  clock.start();
  const sockaddr_in address = Loopback(port);
  const int result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  int error = 0;
  socklen_t length = sizeof(error);
  // A non-blocking connect turns writable on failure too, so SO_ERROR decides whether it
  // succeeded.
  if ((result == 0 || errno == EINPROGRESS) && WaitFor(fd, POLLOUT, clock, limitMs) &&
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
    exchange.connected = true;
    // The server may close before reading; a failed send shows up as a close.
    (void)send(fd, request.constData(), static_cast<std::size_t>(request.size()), MSG_NOSIGNAL);
    char buffer[4096];
    while (WaitFor(fd, POLLIN, clock, limitMs)) {
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n > 0) {
        exchange.answer.append(buffer, n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      exchange.closed = true;  // orderly close (0) or reset
      break;
    }
  }
  close(fd);
  return exchange;
}

}  // namespace gabbleton::window_test
