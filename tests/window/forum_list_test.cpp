// The Forum Configuration tab: adding and deleting forums, the refusals of
// a name already listed and of deleting the Main Forum, and the template
// names shown for a clicked forum.
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include "window_fixture.h"

namespace gabbleton::window_test {

namespace {

// Compared character for character, so the blank that opens the second line counts as well.
const QString RestartNotice = QStringLiteral(
    "Your change will not take place\r\n until you choose File|Restart\r\nfrom the menu");

// Gives the names as the window shows them, in row order. Paired with Record, it lets a test check
// that the list on screen and the server's settings have changed alike.
QStringList Entries(const QListWidget* list) {
  QStringList entries;
  for (int i = 0; i < list->count(); ++i) entries << list->item(i)->text();
  return entries;
}

// The settings hold names as bytes, and Latin-1 turns each byte into one character, so the result
// can be compared directly with Entries.
QStringList Record(const Server& server) {
  QStringList entries;
  for (const std::string& name : server.settings.ForumsList) entries << QString::fromLatin1(name);
  return entries;
}

}  // namespace

// Each test starts the window with a forum list of its own through StartWith, then adds with
// Command2 or selects a row and deletes with Command1. The outcome is checked in three places: the
// list on screen, the server's settings, which must hold the same names in the same order, and the
// message boxes. Rows count from the Main Forum at 0, so the first name given to StartWith is row
// 1.
class ForumListTest : public WindowTestCase {
  Q_OBJECT

 private:
  std::unique_ptr<WindowFixture> window;
  QListWidget* forums = nullptr;

  // Called by the tests themselves because an init slot could not be given a different list for
  // each. It returns a bool for the caller to wrap in QVERIFY, since a failed QVERIFY only leaves
  // the function it stands in and the test would run on without a window.
  bool StartWith(const std::vector<std::string>& names) {
    window = std::make_unique<WindowFixture>();
    StartOptions options;
    options.forums = names;
    if (!window->Start(options)) {
      qWarning("start-up failed: %s", qPrintable(window->error()));
      return false;
    }
    forums = window->Find<QListWidget>("ForumsList");
    return forums != nullptr;
  }

  // Leaves the notice or refusal for the caller to take. Whether the box is empty afterwards tells
  // the two apart: it is cleared after the notice and keeps its text after a refusal.
  void AddForum(const QString& name) {
    QLineEdit* box = window->Find<QLineEdit>("NewForum");
    box->setText(name);
    QTest::mouseClick(window->Find<QPushButton>("Command2"), Qt::LeftButton);
  }

 private slots:
  void cleanup() { window.reset(); }

  void addNewForum_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("expected");
    const QStringList loaded = {"Main Forum", "Lobby"};
    QTest::newRow("a name is appended") << "Games" << (loaded + QStringList{"Games"});
    // Blanks are ignored when names are compared but kept when a name is stored, as
    // listedNameRefusal shows from the other side.
    QTest::newRow("blanks are kept") << "  Chat  " << (loaded + QStringList{"  Chat  "});
    QTest::newRow("an empty name adds nothing") << "" << loaded;
  }

  // The notice is shown whether or not anything was added.
  void addNewForum() {
    QFETCH(QString, name);
    QFETCH(QStringList, expected);
    QVERIFY(StartWith({"Lobby"}));
    AddForum(name);
    QCOMPARE(Entries(forums), expected);
    QCOMPARE(Record(window->server()), expected);
    // The box is cleared for the empty name too, since that counts as done and not as refused.
    QCOMPARE(window->Find<QLineEdit>("NewForum")->text(), QString());
    const std::vector<ShownBox> boxes = TakeMessageBoxes();
    QCOMPARE(boxes.size(), std::size_t{1});
    QCOMPARE(boxes[0].text, RestartNotice);
    QCOMPARE(boxes[0].icon, QMessageBox::Warning);
    QCOMPARE(boxes[0].title, QStringLiteral("Gabbleton"));
  }

  void listedNameRefusal_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("the same name") << "Lobby";
    // Without its blanks and with case ignored, this is "lobby", the same as the loaded "Lobby".
    QTest::newRow("other letter case and blanks around it") << "  lOBBY ";
    // The Main Forum is not among the names passed to StartWith; it is in the list anyway and
    // counts as taken.
    QTest::newRow("the Main Forum's name") << "MAIN FORUM";
  }

  // Two forums of one name would share one history: the name is refused in
  // words and stays in the box to be changed.
  void listedNameRefusal() {
    QFETCH(QString, name);
    QVERIFY(StartWith({"Lobby"}));
    const QStringList before = Entries(forums);
    AddForum(name);
    QCOMPARE(Entries(forums), before);
    QCOMPARE(Record(window->server()), before);
    // The text must stay exactly as typed, with its blanks and letter case.
    QCOMPARE(window->Find<QLineEdit>("NewForum")->text(), name);
    const std::vector<ShownBox> boxes = TakeMessageBoxes();
    QCOMPARE(boxes.size(), std::size_t{1});
    QCOMPARE(boxes[0].text, QStringLiteral("There is a forum of that name already.\r\n"
                                           "Forum names must differ by more than letter case\r\n"
                                           "and blanks around them."));
    QCOMPARE(boxes[0].icon, QMessageBox::Warning);
    QCOMPARE(boxes[0].title, QStringLiteral("Gabbleton"));
  }

  // 101 entries fill the list: a further name is refused with a box of its
  // own and stays in the box for a later try.
  void addToFullList() {
    std::vector<std::string> names;
    // Stops one short of the limit because the Main Forum takes a place: 100 names and that one
    // make 101.
    for (int i = 1; i < MaxListedForums; ++i) names.push_back("Forum " + std::to_string(i));
    QVERIFY(StartWith(names));
    QCOMPARE(forums->count(), MaxListedForums);
    AddForum(QStringLiteral("One too many"));
    QCOMPARE(forums->count(), MaxListedForums);
    QCOMPARE(window->server().settings.ForumsList.size(), std::size_t{MaxListedForums});
    QCOMPARE(window->Find<QLineEdit>("NewForum")->text(), QStringLiteral("One too many"));
    const std::vector<ShownBox> boxes = TakeMessageBoxes();
    QCOMPARE(boxes.size(), std::size_t{1});
    // Looks for one word only, so the rest of the message can be reworded without breaking this
    // test.
    QVERIFY(boxes[0].text.contains(QStringLiteral("full")));
    QCOMPARE(boxes[0].icon, QMessageBox::Warning);
  }

  void deleteForum_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<QStringList>("expected");
    // Rows are 0 Main Forum, 1 Lobby, 2 Games, 3 Music. Deleting 2 moves Music up into the gap,
    // while deleting 3 leaves nothing to move up.
    QTest::newRow("an entry in the middle") << 2 << QStringList{"Main Forum", "Lobby", "Music"};
    QTest::newRow("the last entry") << 3 << QStringList{"Main Forum", "Lobby", "Games"};
  }

  // The template names stay those of the forum the operator clicked: only a
  // click changes them, and nobody clicked the entry that moves up.
  void deleteForum() {
    QFETCH(int, row);
    QFETCH(QStringList, expected);
    QVERIFY(StartWith({"Lobby", "Games", "Music"}));
    ClickRow(forums, row);
    QCOMPARE(forums->selectedItems().size(), 1);
    // The number in a template name is the row clicked, so row 2 gives HEAD2.HTM and FOOT2.HTM.
    const QString header = QStringLiteral("HEAD%1.HTM").arg(row);
    const QString footer = QStringLiteral("FOOT%1.HTM").arg(row);
    QCOMPARE(window->Find<QLabel>("HeaderLabel")->text(), header);
    QTest::mouseClick(window->Find<QPushButton>("Command1"), Qt::LeftButton);
    QCOMPARE(Entries(forums), expected);
    QCOMPARE(Record(window->server()), expected);
    QVERIFY(TakeMessageBoxes().empty());
    // Lets queued events run first, so that a late selection change would show up in the labels
    // before they are read again.
    QCoreApplication::processEvents();
    QCOMPARE(window->Find<QLabel>("HeaderLabel")->text(), header);
    QCOMPARE(window->Find<QLabel>("FooterLabel")->text(), footer);
    // Nothing is left selected, so a second press deletes nothing.
    QVERIFY(forums->selectedItems().isEmpty());
    QTest::mouseClick(window->Find<QPushButton>("Command1"), Qt::LeftButton);
    QCOMPARE(Entries(forums), expected);
    QVERIFY(TakeMessageBoxes().empty());
  }

  void mainForumRefusal_data() {
    QTest::addColumn<int>("row");
    QTest::newRow("the first entry") << 0;
    // The list is then Main Forum, Lobby, Main Forum. Row 2 is refused as well, which shows that
    // the name decides and not the position.
    QTest::newRow("a second entry of that name") << 2;
  }

  void mainForumRefusal() {
    QFETCH(int, row);
    QVERIFY(StartWith({"Lobby", "Main Forum"}));
    const QStringList before = Entries(forums);
    ClickRow(forums, row);
    QTest::mouseClick(window->Find<QPushButton>("Command1"), Qt::LeftButton);
    QCOMPARE(Entries(forums), before);
    QCOMPARE(Record(window->server()), before);
    const std::vector<ShownBox> boxes = TakeMessageBoxes();
    QCOMPARE(boxes.size(), std::size_t{1});
    QCOMPARE(boxes[0].text, QStringLiteral("Sorry!  You cannot delete the Main Forum"));
    QCOMPARE(boxes[0].icon, QMessageBox::Warning);
    QCOMPARE(boxes[0].title, QStringLiteral("No no no..."));
  }

  // Only the exact name is protected.
  void nearNameIsDeleted() {
    // Deleting compares letter case, unlike adding: "main forum" could not be added beside "Main
    // Forum", but once loaded it can be deleted.
    QVERIFY(StartWith({"main forum"}));
    ClickRow(forums, 1);
    QTest::mouseClick(window->Find<QPushButton>("Command1"), Qt::LeftButton);
    QCOMPARE(Entries(forums), QStringList{"Main Forum"});
    QVERIFY(TakeMessageBoxes().empty());
  }

  void templateNames_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("footer");
    QTest::newRow("Main Forum") << 0 << "HEAD0.HTM" << "FOOT0.HTM";
    // A row of two digits shows that the whole number goes into the name, without padding.
    QTest::newRow("position 12") << 12 << "HEAD12.HTM" << "FOOT12.HTM";
  }

  void templateNames() {
    QFETCH(int, row);
    QFETCH(QString, header);
    QFETCH(QString, footer);
    std::vector<std::string> names;
    for (int i = 1; i <= 12; ++i) names.push_back("Forum " + std::to_string(i));
    QVERIFY(StartWith(names));
    QLabel* headerLabel = window->Find<QLabel>("HeaderLabel");
    QLabel* footerLabel = window->Find<QLabel>("FooterLabel");
    // Placeholders shown until a forum is clicked. The header's has four dashes and the footer's
    // three, and the comparison is exact.
    QCOMPARE(headerLabel->text(), QStringLiteral(" ----"));
    QCOMPARE(footerLabel->text(), QStringLiteral(" ---"));
    ClickRow(forums, row);
    QCOMPARE(headerLabel->text(), header);
    QCOMPARE(footerLabel->text(), footer);
    // Losing the selection leaves the names as they are.
    forums->clearSelection();
    QCOMPARE(headerLabel->text(), header);
  }
};

namespace {
// Built at start-up like its counterparts in the other window tests; the tests above never use it.
const RegisterTest<ForumListTest> registered;
}

}  // namespace gabbleton::window_test

#include "forum_list_test.moc"
