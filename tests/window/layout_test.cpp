// The window as built, before any server runs: its frame, menu, tabs and
// the kind, name, caption and place of its controls.
#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QDate>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>

#include "ui/window_light.h"
#include "window_fixture.h"

namespace gabbleton::window_test {

namespace {

// The text a control shows, whatever its kind.
QString Caption(const QWidget* control) {
  if (auto* label = qobject_cast<const QLabel*>(control)) return label->text();
  if (auto* box = qobject_cast<const QLineEdit*>(control)) return box->text();
  if (auto* button = qobject_cast<const QAbstractButton*>(control)) return button->text();
  return QString();
}

}  // namespace

class LayoutTest : public WindowTestCase {
  Q_OBJECT

 private:
  std::unique_ptr<MainForm> form;

  template <typename Control>
  Control* Find(const QString& name) {
    return form->findChild<Control*>(name);
  }

 private slots:
  void init() {
    form = std::make_unique<MainForm>();
    form->show();
  }

  void cleanup() { form.reset(); }

  void fixedFrame() {
    QCOMPARE(form->windowTitle(), QStringLiteral("Gabbleton"));
    QVERIFY(!(form->windowFlags() & Qt::WindowMaximizeButtonHint));
    QCOMPARE(form->minimumSize(), form->maximumSize());
    QCOMPARE(form->centralWidget()->size(), QSize(443, 173));
    QCOMPARE(Find<QStatusBar>("StatusBar1")->height(), 25);
    QVERIFY(!form->windowIcon().isNull());
  }

  void menu() {
    QMenu* file = Find<QMenu>("FILE");
    QVERIFY(file != nullptr);
    QCOMPARE(file->title(), QStringLiteral("&File"));
    QStringList names;
    QStringList captions;
    for (QAction* action : file->actions()) {
      names << action->objectName();
      captions << action->text();
    }
    QCOMPARE(names, (QStringList{"SETTINGS", "SHUTDOWN", "RESTART", "EXIT"}));
    QCOMPARE(captions,
             (QStringList{"&Save Settings", "S&erver Shutdown", "&Restart Server", "E&xit"}));
    QVERIFY(Find<QAction>("SHUTDOWN")->isCheckable());
    QVERIFY(!Find<QAction>("SHUTDOWN")->isChecked());
  }

  void tabs() {
    auto* tabs = Find<QTabWidget>("SSTab1");
    QVERIFY(tabs != nullptr);
    QStringList captions;
    for (int i = 0; i < tabs->count(); ++i) captions << tabs->tabText(i);
    QCOMPARE(captions, (QStringList{"Forum Configuration", "Server Setup", "Statistics", "About",
                                    "Forum Detail"}));
    QCOMPARE(tabs->currentIndex(), 0);
    QCOMPARE(tabs->geometry(), QRect(2, 10, 441, 161));
    // Places on a page are measured from the tab control's top left less
    // the 20-pixel tab strip; the pane's frame may add a pixel or two.
    const QPoint origin = tabs->widget(0)->mapTo(tabs, QPoint(0, 0));
    QVERIFY2(origin.y() >= 20 && origin.y() <= 22, qPrintable(QString::number(origin.y())));
    QVERIFY(origin.x() >= 0 && origin.x() <= 2);
  }

  void controls_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QRect>("place");  // pixels in the tab page; empty: not checked
    const QRect any;
    QTest::newRow("NewForum") << "NewForum" << "QLineEdit" << "" << QRect(8, 28, 145, 19);
    QTest::newRow("Command2") << "Command2" << "QPushButton" << "&Add New Forum"
                              << QRect(32, 52, 89, 25);
    QTest::newRow("HeaderLabel") << "HeaderLabel" << "QLabel" << " ----" << any;
    QTest::newRow("FooterLabel") << "FooterLabel" << "QLabel" << " ---" << any;
    QTest::newRow("ForumsList") << "ForumsList" << "QListWidget" << "" << QRect(168, 10, 265, 82);
    QTest::newRow("Command1") << "Command1" << "QPushButton" << "&Delete Forum" << any;
    QTest::newRow("PortNumber") << "PortNumber" << "QLineEdit" << "8001" << QRect(110, 10, 46, 19);
    QTest::newRow("xMaxMessages") << "xMaxMessages" << "QLineEdit" << "25" << any;
    QTest::newRow("GMTAdjust") << "GMTAdjust" << "QLineEdit" << "-0600" << any;
    QTest::newRow("xIdleLimit") << "xIdleLimit" << "QLineEdit" << "120" << QRect(321, 30, 34, 22);
    QTest::newRow("LogOption0") << "LogOption0" << "QRadioButton" << "Log All User Transactions"
                                << any;
    QTest::newRow("LogOption1") << "LogOption1" << "QRadioButton" << "Log Only User Counts" << any;
    QTest::newRow("LogOption2") << "LogOption2" << "QRadioButton" << "No Logs" << any;
    QTest::newRow("ShowHostName") << "ShowHostName" << "QCheckBox"
                                  << "S&how Host Name/IP addresses with User Names" << any;
    QTest::newRow("Beeper") << "Beeper" << "QCheckBox" << "&Beep on new connection" << any;
    QTest::newRow("HeaderDir") << "HeaderDir" << "QLineEdit" << "\\" << any;
    QTest::newRow("LocalServer") << "LocalServer" << "QLineEdit" << "" << QRect(119, 115, 294, 22);
    QTest::newRow("ServerUpLabel") << "ServerUpLabel" << "QLabel" << "Server Up Since....." << any;
    for (const char* counter :
         {"TotalConnectionCounter", "ConnectionsPer", "AvgResponseCounter", "TotalVisitorsCounter",
          "TotalVisitorsTimeCounter", "CurrentVisitorCounter", "PeakVisitorCount",
          "MegTransmittedCounter", "BandWidthCounter", "InstantBytesTransmitted",
          "InstantBandwidthUsed", "PeakBandwidthUsed"}) {
      QTest::newRow(counter) << counter << "QLabel" << "X" << any;
    }
    QTest::newRow("PostForumsList") << "PostForumsList" << "QListWidget" << "" << any;
    QTest::newRow("ForumActivityBox") << "ForumActivityBox" << "QPlainTextEdit" << "" << any;
    QTest::newRow("AdminUserName") << "AdminUserName" << "QLineEdit" << "Administrator" << any;
    QTest::newRow("AdminMessage") << "AdminMessage" << "QLineEdit" << "" << any;
    QTest::newRow("DeleteMessageButton") << "DeleteMessageButton" << "QPushButton"
                                         << "Delete &Message" << QRect(136, 62, 100, 20);
    QTest::newRow("ParticipantsList") << "ParticipantsList" << "QListWidget" << "" << any;
    QTest::newRow("KickButton") << "KickButton" << "QPushButton" << "&Kick Participant"
                                << QRect(336, 62, 94, 20);
    QTest::newRow("AdminPostButton") << "AdminPostButton" << "QPushButton" << "&Post"
                                     << QRect(365, 112, 66, 22);
  }

  void controls() {
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, caption);
    QFETCH(QRect, place);
    auto* control = Find<QWidget>(name);
    QVERIFY(control != nullptr);
    QVERIFY2(control->inherits(qPrintable(kind)), control->metaObject()->className());
    QCOMPARE(Caption(control), caption);
    if (!place.isNull()) QCOMPARE(control->geometry(), place);
  }

  void typingLimits() {
    for (const auto& [name, limit] : {std::pair{"xMaxMessages", 4}, std::pair{"xIdleLimit", 3}}) {
      QCOMPARE(Find<QLineEdit>(name)->maxLength(), limit);
    }
  }

  void initialStates() {
    QVERIFY(Find<QAbstractButton>("LogOption2")->isChecked());
    QCOMPARE(Find<QCheckBox>("ShowHostName")->checkState(), Qt::Checked);
    QCOMPARE(Find<QCheckBox>("Beeper")->checkState(), Qt::Unchecked);
  }

  // The title's shadow lies 30 twips left and 45 lower, in grey, behind it.
  void aboutTitle() {
    auto* title = Find<QLabel>("AboutTitle");
    auto* shadow = Find<QLabel>("AboutTitleShadow");
    QVERIFY(title && shadow);
    QCOMPARE(title->text(), QStringLiteral("Gabbleton"));
    QCOMPARE(title->font().pointSizeF(), 26.25);
    QCOMPARE(title->font().families().value(0), QStringLiteral("Arial"));
    QCOMPARE(shadow->pos(), title->pos() + QPoint(-2, 3));
    QCOMPARE(shadow->palette().color(QPalette::WindowText), QColor(128, 128, 128));
    const QObjectList siblings = title->parent()->children();
    QVERIFY(siblings.indexOf(shadow) < siblings.indexOf(title));
  }

  void activityLight() {
    auto* light = Find<ActivityLight>("UpdateLight");
    QVERIFY(light != nullptr);
    QCOMPARE(light->geometry(), QRect(433, 0, 10, 10));
    QCOMPARE(light->color(), QColor(0, 192, 0));
    form->SetLight(LightRed);
    QCOMPARE(light->color(), QColor(255, 128, 128));
    form->SetLight(LightYellow);
    QCOMPARE(light->color(), QColor(255, 255, 0));
  }

  void statusBarClock() {
    // Bounded: a run across midnight sees the date change once at most.
    QTRY_COMPARE_WITH_TIMEOUT(Find<QLabel>("StatusDate")->text().trimmed(),
                              QLocale().toString(QDate::currentDate(), QLocale::ShortFormat),
                              2000);
    QVERIFY(!Find<QLabel>("StatusTime")->text().trimmed().isEmpty());
    QVERIFY(Find<QLabel>("StatusPanel")->width() >= 200);
  }

  void statisticsShown() {
    StatisticsDisplay display;
    display.TotalConnectionCounter = "42";
    display.PeakBandwidthUsed = "1.50";
    form->ShowStatistics(display);
    QCOMPARE(Find<QLabel>("TotalConnectionCounter")->text(), QStringLiteral("42"));
    QCOMPARE(Find<QLabel>("PeakBandwidthUsed")->text(), QStringLiteral("1.50"));
    QCOMPARE(Find<QLabel>("ConnectionsPer")->text(), QStringLiteral("X"));
  }
};

namespace {
const RegisterTest<LayoutTest> registered;
}

}  // namespace gabbleton::window_test

#include "layout_test.moc"
