// Shows the operator window on a server started in a temporary working
// directory and saves a picture of each of its five tabs:
//   window_screenshots OUTPUT_DIR
// Needs a display; scripts/screenshots runs it under Xvfb.
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QListWidget>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "forum/message_store.h"
#include "free_port.h"
#include "ui/runtime.h"
#include "ui/window_main_form.h"
#include "ui/window_uv_loop.h"

namespace {

using gabbleton::FreePort;
using gabbleton::MainForm;

// Indexed by tab position in SavePictures, so the order must follow the tabs of SSTab1, and every
// tab needs an entry here because the loop there runs to tabs->count().
const char* const PictureNames[] = {"window-1-forum-configuration.png", "window-2-server-setup.png",
                                    "window-3-statistics.png", "window-4-about.png",
                                    "window-5-forum-detail.png"};

// Two ticks fill the statistics: the first only marks itself done.
constexpr int StatisticsWaitMs = 10500;
constexpr int SettleMs = 300;

// Opened without text mode, so the CrLf line ends reach the disk unchanged. The file is closed
// when this returns, before the runtime starts. False when it cannot be opened or the write comes
// up short.
bool WriteSettings(const QString& path, int port) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  const QByteArray text = "[Gabbleton]\r\nLogSettings=2\r\nPortNumber=" + QByteArray::number(port) +
                          "\r\nLocalServerName=chat.example.org\r\nIdleLimit=120\r\n"
                          "MaxMessages=25\r\n[Forums]\r\nForum#001=Lobby\r\nForum#002=Games\r\n"
                          "Forum#003=Music\r\n";
  return file.write(text) == text.size();
}

// Lets the window (and the server inside Qt's loop) run for a while.
void RunFor(int ms) {
  // A nested event loop keeps timers, painting and the libuv driver going during the wait; a plain
  // sleep would freeze all three.
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Gives each tab something to show, then saves its picture.
bool SavePictures(MainForm& form, const QDir& output) {
  auto* tabs = form.findChild<QTabWidget*>(QStringLiteral("SSTab1"));
  auto* forums = form.findChild<QListWidget*>(QStringLiteral("ForumsList"));
  auto* postForums = form.findChild<QListWidget*>(QStringLiteral("PostForumsList"));
  // findChild gives null when the name or the widget type does not match, so a renamed control
  // stops the run before any picture is saved.
  if (tabs == nullptr || forums == nullptr || postForums == nullptr) return false;
  for (int tab = 0; tab < tabs->count(); ++tab) {
    tabs->setCurrentIndex(tab);
    // Rows count from 0, so this selects the second entry.
    if (tab == 0) forums->setCurrentRow(1);
    if (tab == 4) postForums->setCurrentRow(1);
    RunFor(SettleMs);
    const QString path = output.filePath(QString::fromLatin1(PictureNames[tab]));
    // The .png ending of the path picks the image format. A failure stops here, leaving the
    // pictures of earlier tabs in place.
    if (!form.grab().save(path)) {
      std::fprintf(stderr, "window_screenshots: cannot save %s\n", qPrintable(path));
      return false;
    }
    std::printf("%s\n", qPrintable(path));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: window_screenshots OUTPUT_DIR\n");
    return 2;
  }
  // Made absolute before setCurrent below: a relative "shots" would otherwise point into the
  // temporary directory, which is deleted at exit.
  const QDir output(QDir(QString::fromLocal8Bit(argv[1])).absolutePath());
  QTemporaryDir work;
  const int port = FreePort();
  // WriteSettings comes last so that it runs only with a valid directory and a drawn port.
  if (!work.isValid() || port <= 0 || !output.exists() ||
      !WriteSettings(work.filePath(QStringLiteral("Gabbleton.INI")), port)) {
    std::fprintf(stderr, "window_screenshots: cannot prepare the working directory\n");
    return 1;
  }
  QDir::setCurrent(work.path());

  MainForm form;
  gabbleton::Runtime runtime(form);
  form.Attach(runtime.server());
  try {
    runtime.Start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "window_screenshots: start-up failed: %s\n", e.what());
    return 1;
  }
  form.ShowSettings();
  gabbleton::AdministratorPost(runtime.server(), 1, "Operator", "The Lobby opens at nine.");
  gabbleton::UvLoopDriver driver(runtime.loop());
  form.show();
  RunFor(StatisticsWaitMs);
  const bool saved = SavePictures(form, output);
  // Reached whether or not the pictures were saved. The driver runs the runtime's loop, so it
  // stops before the runtime does.
  driver.Stop();
  runtime.Stop();
  return saved ? 0 : 1;
}
