// The window front end: the Qt application, the operator window, the
// server's runtime, and the libuv loop run from Qt's event loop.
#include <QApplication>
#include <QMessageBox>

#include <exception>
#include <string>

#include "app/startup.h"
#include "common/daemon_log.h"

#include "ui/front_end.h"
#include "ui/runtime.h"
#include "ui/window_icon.h"
#include "ui/window_main_form.h"
#include "ui/window_text.h"
#include "ui/window_uv_loop.h"

namespace gabbleton {

namespace {

// Start-up failed: nothing runs any more, so this box may block.
void ShowStartFailure(const char* reason) {
  LogError(std::string("start-up failed: ") + reason);
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Gabbleton"),
                  QStringLiteral("The server could not start:\n") + QString::fromLocal8Bit(reason),
                  QMessageBox::Ok);
  box.exec();
}

}  // namespace

int RunWindow(int argc, char** argv, const FrontEndOptions& options) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Gabbleton"));
  QApplication::setWindowIcon(GabbletonIcon());

  MainForm form;
  Runtime runtime(form);
  form.Attach(runtime.server(), &runtime.settingsOnFile());
  try {
    // The control socket first: a second server on it stops before its port.
    if (!options.controlPath.empty()) runtime.OpenControl(options.controlPath, form);
    runtime.Start();
  } catch (const std::exception& e) {
    ShowStartFailure(e.what());
    return 1;
  }
  form.ShowSettings();
  LogInfo(ServingText(runtime.server().settings, "", runtime.settingsPath()));
  // Exit and the close box end the program at once, message boxes or not.
  QObject::connect(&form, &MainForm::exitRequested, &app, [] { LogInfo("stopping: the window's Exit"); });
  QObject::connect(&form, &MainForm::exitRequested, &app, &QCoreApplication::quit,
                   Qt::QueuedConnection);

  UvLoopDriver driver(runtime.loop());
  // The window's buttons act outside the loop: what they leave for the
  // turn's end (a kicked reader's last line, a log line) goes out at once.
  runtime.sockets().SetWake([&driver] { driver.RunSoon(); });
  form.show();
  const int status = QApplication::exec();
  runtime.sockets().SetWake(nullptr);
  driver.Stop();
  runtime.Stop();
  return status;
}

}  // namespace gabbleton
