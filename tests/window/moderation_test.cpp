// Moderation in the Forum Detail tab (Delete Message, Kick Participant), and
// the window showing what the control socket's commands change.
#include <QAction>
#include <QFile>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>

#include "control/commands.h"
#include "forum/message_store.h"
#include "forum/participants.h"
#include "stats/activity_log.h"
#include "window_fixture.h"

namespace gabbleton::window_test {

namespace {
constexpr int ForumDetailTab = 4;
}

class ModerationTest : public WindowTestCase {
  Q_OBJECT

 private:
  std::unique_ptr<WindowFixture> window;
  QListWidget* postForums = nullptr;
  QPlainTextEdit* activity = nullptr;
  QListWidget* participants = nullptr;

  void OpenForumDetail(int forum) {
    QTabBar* bar = window->Find<QTabWidget>("SSTab1")->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(ForumDetailTab).center());
    ClickRow(postForums, forum);
  }

  // The activity box's cursor on a line, as a click there puts it.
  void PutCursorOnLine(int line) {
    QTextCursor cursor(activity->document()->findBlockByNumber(line));
    activity->setTextCursor(cursor);
  }

  QByteArray FullLogText() {
    QFile log(window->Path(QStringLiteral("GabbletonFull.LOG")));
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
  }

  bool Control(std::vector<std::string> words) {
    words.insert(words.begin(), "text");
    return RunControlCommand(window->server(), window->form(), words).ok;
  }

 private slots:
  void init() {
    window = std::make_unique<WindowFixture>();
    StartOptions options;
    options.forums = {"Lobby"};
    QVERIFY2(window->Start(options), qPrintable(window->error()));
    postForums = window->Find<QListWidget>("PostForumsList");
    activity = window->Find<QPlainTextEdit>("ForumActivityBox");
    participants = window->Find<QListWidget>("ParticipantsList");
    QVERIFY(postForums && activity && participants);
  }

  void cleanup() { window.reset(); }

  // A message over two lines: either of its lines names it.
  void deleteMessageOnCursorLine() {
    AdministratorPost(window->server(), 1, "Op", "two\r\nlines");  // 2
    AdministratorPost(window->server(), 1, "Op", "newest");        // 3
    OpenForumDetail(1);
    QCOMPARE(activity->toPlainText(),
             QStringLiteral("Op - newest\nOp - two\nlines\nAdministrator - Welcome !\n"));
    PutCursorOnLine(2);
    QTest::mouseClick(window->Find<QPushButton>("DeleteMessageButton"), Qt::LeftButton);
    QCOMPARE(activity->toPlainText(), QStringLiteral("Op - newest\nAdministrator - Welcome !\n"));
    const MessageRows rows = BuildMessageRows(window->server(), 1, 0);
    QVERIFY(rows.Rows.find("two") == std::string::npos);
    QCOMPARE(rows.Newest, 3);
    // No forum selected: the button does nothing.
    ClickRow(postForums, 0);
    postForums->clearSelection();
    QTest::mouseClick(window->Find<QPushButton>("DeleteMessageButton"), Qt::LeftButton);
    QCOMPARE(window->server().state.ForumMessages[0].size(), std::size_t{1});
  }

  void kickSelectedParticipant() {
    std::string ann = "-1";
    std::string bob = "-1";
    UpdateParticipant(window->server(), 1, 0, "Ann", ann, "F/30");
    UpdateParticipant(window->server(), 1, 0, "Bob", bob, "M/40");
    OpenForumDetail(1);
    QCOMPARE(participants->count(), 2);
    QVERIFY(participants->item(0)->text().startsWith(QStringLiteral("Ann [")));
    ClickRow(participants, 0);
    QTest::mouseClick(window->Find<QPushButton>("KickButton"), Qt::LeftButton);
    const ForumRegistry& registry = window->server().state.ForumParticipants[1];
    QCOMPARE(registry.Count, 1);
    QCOMPARE(registry.Slots[1].NameText, std::string());
    QCOMPARE(participants->count(), 1);
    QVERIFY(participants->item(0)->text().startsWith(QStringLiteral("Bob [")));
  }

  // What the window does outside the loop and leaves for the turn's end (a
  // log line here) goes out at once, not at the loop's next event (the tick,
  // up to 5 seconds on).
  void aTurnBegunFromTheWindowEndsAtOnce() {
    StartOptions options;
    options.settings = "LogSettings=0\r\n";  // the full log on
    QVERIFY2(window->Start(options), qPrintable(window->error()));
    QTest::qWait(200);  // the loop's first runs are over: it waits for its next event
    ProcessLog(window->server(), 0, "From the window", 0, FullLog, 1);
    QTRY_VERIFY_WITH_TIMEOUT(FullLogText().contains("From the window"), 1000);
  }

  // Commands from the control socket show in the window at once.
  void controlCommandsShowInTheWindow() {
    QVERIFY(Control({"shutdown", "on"}));
    QVERIFY(window->Find<QAction>("SHUTDOWN")->isChecked());
    QVERIFY(Control({"forum", "add", "Music"}));
    QListWidget* forums = window->Find<QListWidget>("ForumsList");
    QCOMPARE(forums->count(), 3);
    QCOMPARE(forums->item(2)->text(), QStringLiteral("Music"));
    OpenForumDetail(1);
    QVERIFY(Control({"post", "1", "hello"}));
    QCOMPARE(activity->toPlainText(),
             QStringLiteral("Administrator - hello\nAdministrator - Welcome !\n"));
    QVERIFY(TakeMessageBoxes().empty());
  }
};

namespace {
const RegisterTest<ModerationTest> registered;
}

}  // namespace gabbleton::window_test

#include "moderation_test.moc"
