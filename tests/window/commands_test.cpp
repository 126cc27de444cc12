// The File menu's commands, and the server running on while the window
// shows a message box.
#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include "forum/message_store.h"
#include "ui/window_light.h"
#include "window_fixture.h"

namespace gabbleton::window_test {

namespace {

// The empty line at the end makes the request whole. With the first line alone the server would go
// on waiting and give no answer.
const QByteArray AdRequest = "GET /Ad/ HTTP/1.0\r\n\r\n";

// Opened without text translation, so line ends stay as CR LF and the callers can look for them. A
// file that cannot be opened reads as empty.
QByteArray ReadFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

// Cases act on the window through its actions and widgets, then check the server's state, the INI
// file or the answer to a request sent to the port. TakeMessageBoxes hands over the boxes shown so
// far and forgets them, so a case must take the expected ones before it can check that nothing
// else was shown.
class CommandsTest : public WindowTestCase {
  Q_OBJECT

 private:
  std::unique_ptr<WindowFixture> window;

  QAction* Command(const char* name) { return window->Find<QAction>(name); }

 private slots:
  // Qt Test runs this before each test function and again for each data row, so every case gets a
  // fixture of its own. If the start fails here, the test function itself is not run.
  void init() {
    window = std::make_unique<WindowFixture>();
    QVERIFY2(window->Start(), qPrintable(window->error()));
  }

  void cleanup() { window.reset(); }

  void startUpShowsVersion() {
    QCOMPARE(window->form().windowTitle(), QStringLiteral("Gabbleton v.1.0.1"));
    QVERIFY(window->Find<QLabel>("ServerUpLabel")->text().startsWith(
        QStringLiteral("Server running since ")));
    QVERIFY(TakeMessageBoxes().empty());
  }

  void saveSettings() {
    const QString file = window->Path(QStringLiteral("Gabbleton.INI"));
    Retype(window->Find<QLineEdit>("GMTAdjust"), QStringLiteral("+0200"));
    window->Find<QLineEdit>("NewForum")->setText(QStringLiteral("Lobby"));
    window->Find<QAbstractButton>("Command2")->click();
    // Adding a forum shows a notice. Taking it here lets the last check of this test prove that
    // saving shows no box.
    TakeMessageBoxes();
    // Without this check the ones below could pass on a file that had been written before SETTINGS
    // was triggered.
    QVERIFY(!ReadFile(file).contains("GMTAdjust=+0200"));
    Command("SETTINGS")->trigger();
    const QByteArray saved = ReadFile(file);
    QVERIFY(saved.contains("PortNumber=" + QByteArray::number(window->port()) + "\r\n"));
    QVERIFY(saved.contains("GMTAdjust=+0200\r\n"));
    // Lobby stands at position 1, after the Main Forum at 0, and the key pads that position to
    // three digits.
    QVERIFY(saved.contains("Forum#001=Lobby\r\n"));
    QVERIFY(TakeMessageBoxes().empty());
  }

  // Exit and the close box end the program and never save.
  void exitAndCloseDoNotSave() {
    const QString file = window->Path(QStringLiteral("Gabbleton.INI"));
    const QByteArray before = ReadFile(file);
    // An unsaved edit has to be pending, or an unwanted save could write the same bytes and go
    // unnoticed.
    Retype(window->Find<QLineEdit>("GMTAdjust"), QStringLiteral("+0300"));
    QSignalSpy exits(&window->form(), &MainForm::exitRequested);
    Command("EXIT")->trigger();
    QCOMPARE(exits.count(), 1);
    QVERIFY(window->form().close());
    QCOMPARE(exits.count(), 2);
    QCOMPARE(ReadFile(file), before);
  }

  // While the mark is set a new connection is closed unanswered; once it is
  // cleared connections are served again.
  void serverShutdown() {
    QAction* shutdown = Command("SHUTDOWN");
    QVERIFY(shutdown->isCheckable());
    QVERIFY(!shutdown->isChecked());
    // Triggering a checkable action flips its mark, so the same call sets it here and clears it
    // further down.
    shutdown->trigger();
    QVERIFY(window->form().ShutdownTicked());
    const Exchange refused = SendRequest(window->port(), AdRequest);
    QVERIFY(refused.connected);
    QVERIFY(refused.closed);
    QCOMPARE(refused.answer, QByteArray());
    // The refused connection is not counted, which is why the served one below brings the total to
    // 1 and not 2.
    QCOMPARE(window->server().state.TotalConnections, 0);

    shutdown->trigger();
    QVERIFY(!window->form().ShutdownTicked());
    const Exchange served = SendRequest(window->port(), AdRequest);
    QVERIFY(served.closed);
    QVERIFY2(served.answer.startsWith("HTTP/1.0 200 OK\r\n"), served.answer.constData());
    QCOMPARE(window->server().state.TotalConnections, 1);
  }

  // A restart empties every forum to its welcome message and keeps the list.
  void restartEmptiesForums() {
    Server& server = window->server();
    AdministratorPost(server, 0, "Operator", "Before the restart");
    // The welcome message and the post make two. This shows that there is something for the
    // restart to remove.
    QCOMPARE(server.state.ForumMessages[0].size(), std::size_t{2});
    const std::vector<std::string> forums = server.settings.ForumsList;
    Command("RESTART")->trigger();
    for (const ForumMessageList& messages : server.state.ForumMessages) {
      QCOMPARE(messages.size(), std::size_t{1});
      QCOMPARE(messages.front().Text, std::string("Welcome !"));
    }
    QCOMPARE(server.settings.ForumsList, forums);
    QCOMPARE(window->form().windowTitle(), QStringLiteral("Gabbleton v.1.0.1"));
  }

  // libuv's timers run from Qt's loop: the first housekeeping tick, five
  // seconds after start, marks itself done and leaves the light yellow.
  void tickRunsInsideQtLoop() {
    QCOMPARE(window->server().state.FirstTickDone, std::int16_t{0});
    // The wait keeps Qt's event loop turning, which the timer needs in order to fire. 8000 ms
    // leaves three seconds to spare after the tick due at five.
    QTRY_COMPARE_WITH_TIMEOUT(window->server().state.FirstTickDone, std::int16_t{1}, 8000);
    QCOMPARE(window->Find<ActivityLight>("UpdateLight")->color(), QColor(255, 255, 0));
  }

  // A message box is modal but never stops the server.
  void serverRunsWhileBoxShown() {
    // The box is not taken until the request has been answered, so a ShowMessage that held up the
    // server would fail the check on the answer.
    window->form().ShowMessage("Still serving", MessageIcon::Information, "Gabbleton");
    const Exchange served = SendRequest(window->port(), AdRequest);
    QVERIFY(served.answer.startsWith("HTTP/1.0 200 OK\r\n"));
    const std::vector<ShownBox> boxes = TakeMessageBoxes();
    QCOMPARE(boxes.size(), std::size_t{1});
    QCOMPARE(boxes[0].text, QStringLiteral("Still serving"));
    QCOMPARE(boxes[0].icon, QMessageBox::Information);
    QVERIFY(TakeMessageBoxes().empty());
  }

  void beepOnNewConnection_data() {
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<int>("beeps");
    QTest::newRow("Beeper ticked") << true << 1;
    QTest::newRow("Beeper clear") << false << 0;
  }

  // The login page a visitor asks for rings the system's bell when the
  // operator asked for it.
  void beepOnNewConnection() {
    QFETCH(bool, ticked);
    QFETCH(int, beeps);
    int rung = 0;
    // Replaces the bell with a counter, so the test can tell one ring from none without making a
    // sound.
    window->form().SetBeepSound([&rung] { ++rung; });
    auto* beeper = window->Find<QCheckBox>("Beeper");
    // A click toggles the box, so it is made only when the state differs from the one wanted.
    if (beeper->isChecked() != ticked) QTest::mouseClick(beeper, Qt::LeftButton);
    QCOMPARE(beeper->isChecked(), ticked);
    const Exchange served = SendRequest(window->port(), "GET /Gabbleton/ HTTP/1.0\r\n\r\n");
    // Proves that the login page was really served; otherwise a failed request would pass as the
    // row with no beeps.
    QVERIFY2(served.answer.contains("UserLogin.X"), served.answer.constData());
    QCOMPARE(rung, beeps);
  }

  // Both enums travel as int, a type Qt's test data already knows. Information is missing here
  // because serverRunsWhileBoxShown covers it.
  void messageIcons_data() {
    QTest::addColumn<int>("icon");
    QTest::addColumn<int>("shown");
    QTest::newRow("none") << int(MessageIcon::None) << int(QMessageBox::NoIcon);
    QTest::newRow("exclamation") << int(MessageIcon::Exclamation) << int(QMessageBox::Warning);
    QTest::newRow("critical") << int(MessageIcon::Critical) << int(QMessageBox::Critical);
  }

  void messageIcons() {
    QFETCH(int, icon);
    QFETCH(int, shown);
    window->form().ShowMessage("Line one\r\nline two", static_cast<MessageIcon>(icon), "gabbleton");
    const std::vector<ShownBox> boxes = TakeMessageBoxes();
    QCOMPARE(boxes.size(), std::size_t{1});
    QCOMPARE(int(boxes[0].icon), shown);
    QCOMPARE(boxes[0].title, QStringLiteral("gabbleton"));
    QCOMPARE(boxes[0].text, QStringLiteral("Line one\r\nline two"));
  }
};

namespace {
// Nothing refers to this object; it matters only for being constructed at start-up. The unnamed
// namespace keeps it apart from objects of the same name in other test files.
const RegisterTest<CommandsTest> registered;
}

}  // namespace gabbleton::window_test

#include "commands_test.moc"
