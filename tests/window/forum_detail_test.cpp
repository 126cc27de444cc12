// The Forum Detail tab: its forum list copied at every change of tab, the
// activity view of a clicked forum, and the administrator's post.
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include "forum/message_store.h"
#include "window_fixture.h"

namespace gabbleton::window_test {

namespace {
constexpr int ForumDetailTab = 4;
}

class ForumDetailTest : public WindowTestCase {
  Q_OBJECT

 private:
  std::unique_ptr<WindowFixture> window;
  QTabWidget* tabs = nullptr;
  QListWidget* postForums = nullptr;
  QPlainTextEdit* activity = nullptr;

  void ClickTab(int index) {
    QTabBar* bar = tabs->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center());
  }

  void Post(const QString& name, const QString& message) {
    window->Find<QLineEdit>("AdminUserName")->setText(name);
    window->Find<QLineEdit>("AdminMessage")->setText(message);
    QTest::mouseClick(window->Find<QPushButton>("AdminPostButton"), Qt::LeftButton);
  }

 private slots:
  void init() {
    window = std::make_unique<WindowFixture>();
    StartOptions options;
    options.forums = {"Lobby", "Games"};
    QVERIFY2(window->Start(options), qPrintable(window->error()));
    tabs = window->Find<QTabWidget>("SSTab1");
    postForums = window->Find<QListWidget>("PostForumsList");
    activity = window->Find<QPlainTextEdit>("ForumActivityBox");
    QVERIFY(tabs && postForums && activity);
  }

  void cleanup() { window.reset(); }

  void tabChangeCopiesForumList() {
    QCOMPARE(postForums->count(), 0);
    ClickTab(ForumDetailTab);
    QCOMPARE(tabs->currentIndex(), ForumDetailTab);
    QStringList copied;
    for (int i = 0; i < postForums->count(); ++i) copied << postForums->item(i)->text();
    QCOMPARE(copied, (QStringList{"Main Forum", "Lobby", "Games"}));
    QVERIFY(postForums->selectedItems().isEmpty());
    QCOMPARE(activity->toPlainText(), QString());
  }

  // Right after start-up every forum holds only its welcome message.
  void clickShowsActivity() {
    ClickTab(ForumDetailTab);
    ClickRow(postForums, 2);
    QCOMPARE(activity->toPlainText(), QStringLiteral("Administrator - Welcome !\n"));
  }

  // Any change of tab empties the selection and the activity view, and
  // brings in forums added since.
  void tabChangeEmptiesActivity() {
    ClickTab(ForumDetailTab);
    ClickRow(postForums, 1);
    QVERIFY(!activity->toPlainText().isEmpty());
    ClickTab(0);
    window->Find<QLineEdit>("NewForum")->setText(QStringLiteral("Music"));
    QTest::mouseClick(window->Find<QPushButton>("Command2"), Qt::LeftButton);
    TakeMessageBoxes();
    ClickTab(ForumDetailTab);
    QCOMPARE(postForums->count(), 4);
    QCOMPARE(postForums->item(3)->text(), QStringLiteral("Music"));
    QVERIFY(postForums->selectedItems().isEmpty());
    QCOMPARE(activity->toPlainText(), QString());
  }

  // The post reaches the store of the selected forum, the rows a browser
  // gets, and the activity view once the forum is clicked again.
  void administratorPost() {
    ClickTab(ForumDetailTab);
    ClickRow(postForums, 1);
    Post(QStringLiteral("Operator"), QStringLiteral("Server restarts at noon"));
    const Server& server = window->server();
    QCOMPARE(server.state.ForumMessages[1].size(), std::size_t{2});
    QCOMPARE(server.state.ForumMessages[1].back().Text, std::string("Server restarts at noon"));
    QCOMPARE(server.state.ForumMessages[0].size(), std::size_t{1});
    QCOMPARE(server.state.ForumMessages[2].size(), std::size_t{1});
    const MessageRows rows = BuildMessageRows(server, 1, 0);
    QVERIFY(rows.Rows.find("Server restarts at noon") != std::string::npos);
    QCOMPARE(rows.Newest, 2);
    // The view is a snapshot until the forum is clicked again.
    QCOMPARE(activity->toPlainText(), QStringLiteral("Administrator - Welcome !\n"));
    ClickRow(postForums, 1);
    QCOMPARE(activity->toPlainText(),
             QStringLiteral("Operator - Server restarts at noon\nAdministrator - Welcome !\n"));
  }

  void postWithoutForumDoesNothing() {
    ClickTab(ForumDetailTab);
    Post(QStringLiteral("Operator"), QStringLiteral("Nobody reads this"));
    for (const ForumMessageList& messages : window->server().state.ForumMessages) {
      QCOMPARE(messages.size(), std::size_t{1});
    }
    QVERIFY(TakeMessageBoxes().empty());
  }
};

namespace {
const RegisterTest<ForumDetailTest> registered;
}

}  // namespace gabbleton::window_test

#include "forum_detail_test.moc"
