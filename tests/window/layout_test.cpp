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

#include <iterator>
#include <string>
#include <utility>

#include "ui/window_light.h"
#include "ui/window_members.h"
#include "window_fixture.h"

namespace gabbleton::window_test {

namespace {

// The text a control shows, whatever its kind.
QString Caption(const QWidget* control) {
  // QLineEdit, QLabel and QAbstractButton share no base class with a text() method, so each is
  // tried in turn; the button cast covers push buttons, radio buttons and check boxes alike.
  if (auto* label = qobject_cast<const QLabel*>(control)) return label->text();
  if (auto* box = qobject_cast<const QLineEdit*>(control)) return box->text();
  if (auto* button = qobject_cast<const QAbstractButton*>(control)) return button->text();
  // Other kinds, such as a list, the tab control or a plain text box, give a null string. QString
  // treats null and empty as equal, so it matches the "" such rows carry in controls_data, and the
  // contents of the text box are not looked at.
  return QString();
}

}  // namespace

// Checks the built form against fixed expectations, mostly by finding controls through their
// object names. Qt Test calls init before each test function, and before each data row of
// controls, and cleanup after it, so a test may trigger actions or set the light without
// disturbing the next one.
class LayoutTest : public WindowTestCase {
  Q_OBJECT

 private:
  // Owns the window under test. It is set in init and emptied in cleanup, so it is null between
  // tests.
  std::unique_ptr<MainForm> form;

  // Gives nullptr unless a descendant has both this object name and this type. The search is
  // recursive and follows the object tree, so it also reaches actions, tab pages and the Members
  // window, which is a window of its own but still a descendant of the form.
  template <typename Control>
  Control* Find(const QString& name) {
    return form->findChild<Control*>(name);
  }

 private slots:
  void init() {
    form = std::make_unique<MainForm>();
    // Shown before anything is measured: Qt applies pending layouts when a window is shown, and a
    // child counts as visible only while its window is.
    form->show();
  }

  // Destroying the form destroys its children too, so no pointer got from Find may be kept beyond
  // one test.
  void cleanup() { form.reset(); }

  void fixedFrame() {
    QCOMPARE(form->windowTitle(), QStringLiteral("Gabbleton"));
    QVERIFY(!(form->windowFlags() & Qt::WindowMaximizeButtonHint));
    // Equal minimum and maximum sizes are what keep the frame from being resized.
    QCOMPARE(form->minimumSize(), form->maximumSize());
    // These pixels agree with the StatusBar1 row of controls_data at 15 twips to the pixel: its
    // width 6645 gives 443, and its top 2595 gives 173, just where the inner area ends. Its height
    // 375 gives the 25 checked next.
    QCOMPARE(form->centralWidget()->size(), QSize(443, 173));
    QCOMPARE(Find<QStatusBar>("StatusBar1")->height(), 25);
    QVERIFY(!form->windowIcon().isNull());
  }

  // The Members window opens from the menu, with a fixed frame of its own.
  void membersWindow() {
    auto* members = Find<MembersWindow>("MembersWindow");
    QVERIFY(members != nullptr);
    // The window already exists when the form is built; the menu action only shows it. Checking
    // that it starts hidden gives the later visibility check its meaning.
    QVERIFY(!members->isVisible());
    Find<QAction>("MEMBERS")->trigger();
    QVERIFY(members->isVisible());
    QCOMPARE(members->windowTitle(), QStringLiteral("Members"));
    QCOMPARE(members->minimumSize(), members->maximumSize());
    // The same size as the MembersWindow row of controls_data: 6585 / 15 = 439 and 2010 / 15 =
    // 134.
    QCOMPARE(members->size(), QSize(439, 134));
  }

  void menu() {
    QMenu* file = Find<QMenu>("FILE");
    QVERIFY(file != nullptr);
    QCOMPARE(file->title(), QStringLiteral("&File"));
    QStringList names;
    QStringList captions;
    // actions() follows the order of the menu, so comparing whole lists checks order and number as
    // well as the texts. An added entry, a separator included, makes the comparison fail until the
    // lists are changed with it.
    for (QAction* action : file->actions()) {
      names << action->objectName();
      captions << action->text();
    }
    QCOMPARE(names, (QStringList{"SETTINGS", "SHUTDOWN", "RESTART", "MEMBERS", "EXIT"}));
    QCOMPARE(captions, (QStringList{"&Save Settings", "S&erver Shutdown", "&Restart Server",
                                    "&Members...", "E&xit"}));
    // SHUTDOWN is a switch rather than a plain command, and it starts off.
    QVERIFY(Find<QAction>("SHUTDOWN")->isCheckable());
    QVERIFY(!Find<QAction>("SHUTDOWN")->isChecked());
  }

  void tabs() {
    auto* tabs = Find<QTabWidget>("SSTab1");
    QVERIFY(tabs != nullptr);
    QStringList captions;
    // The order matters beyond the captions: the tab numbers 0 to 4 in controls_data are indexes
    // into this same sequence.
    for (int i = 0; i < tabs->count(); ++i) captions << tabs->tabText(i);
    QCOMPARE(captions, (QStringList{"Forum Configuration", "Server Setup", "Statistics", "About",
                                    "Forum Detail"}));
    QCOMPARE(tabs->currentIndex(), 0);
    // Places on a page are measured from the tab control's top left less
    // the 20-pixel tab strip; the pane's frame may add a pixel or two.
    const QPoint origin = tabs->widget(0)->mapTo(tabs, QPoint(0, 0));
    // This ties the pages to the table of controls, whose y values include the strip: controls
    // takes 300 twips, 20 pixels, off each of them. The slack of two pixels affects only where the
    // page itself lies, because controls are measured from the page's own corner.
    QVERIFY2(origin.y() >= 20 && origin.y() <= 22, qPrintable(QString::number(origin.y())));
    QVERIFY(origin.x() >= 0 && origin.x() <= 2);
  }

  // Every control of the window with its kind, caption and place, as the
  // window's description lists them: places in twips, on a tab measured
  // from the tab control's top left (tab -1: the window's inner area; -2:
  // the Members window's, whose size is given as its first row's). An
  // unnamed control is found by its kind, caption and place on its tab.
  void controls_data() {
    // The column names and types must match the QFETCH lines in controls, and each row must be
    // streamed in this column order.
    QTest::addColumn<int>("tab");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("align");  // a label's horizontal alignment, 0 for other kinds
    QTest::addColumn<QRect>("twips");
    // Held as plain int so that a row can carry 0 for "no alignment to check".
    const int left = Qt::AlignLeft;
    const int right = Qt::AlignRight;
    const int centre = Qt::AlignHCenter;
    struct Row {
      int tab;
      const char* name;
      const char* kind;
      const char* caption;
      int align;
      int x, y, width, height;
    };
    // To add a control, give its place in twips from the tab control's top left, strip included.
    // Leave the name empty only for a direct child of the page, since the unnamed search in
    // controls goes no deeper. The two "Gabbleton" labels on tab 3 share kind and caption and are
    // told apart by place alone.
    const Row rows[] = {
        {-1, "SSTab1", "QTabWidget", "", 0, 30, 150, 6615, 2415},
        {-1, "UpdateLight", "gabbleton::ActivityLight", "", 0, 6500, 0, 150, 150},
        {-1, "StatusBar1", "QStatusBar", "", 0, 0, 2595, 6645, 375},

        {0, "", "QLabel", "New Forum Name", left, 120, 480, 1335, 255},
        {0, "NewForum", "QLineEdit", "", 0, 120, 720, 2175, 285},
        {0, "Command2", "QPushButton", "&Add New Forum", 0, 480, 1080, 1335, 375},
        {0, "", "QLabel", "Header File:", right, 135, 1530, 1050, 195},
        {0, "HeaderLabel", "QLabel", " ----", left, 1260, 1530, 1185, 240},
        {0, "", "QLabel", "Footer File:", right, 180, 1800, 960, 195},
        {0, "FooterLabel", "QLabel", " ---", left, 1260, 1800, 1185, 240},
        {0, "ForumsList", "QListWidget", "", 0, 2520, 450, 3975, 1230},
        {0, "Command1", "QPushButton", "&Delete Forum", 0, 3720, 1800, 1455, 375},

        {1, "", "QLabel", "Server Port Number", left, 150, 525, 1515, 240},
        {1, "PortNumber", "QLineEdit", "8001", 0, 1650, 450, 690, 285},
        {1, "", "QLabel", "Maximum Messages per Forum", left, 2535, 480, 2250, 240},
        {1, "xMaxMessages", "QLineEdit", "25", 0, 4785, 435, 540, 285},
        {1, "", "QLabel", "GMT Time Adjustment", left, 135, 840, 1575, 240},
        {1, "GMTAdjust", "QLineEdit", "-0600", 0, 1785, 825, 570, 315},
        {1, "", "QLabel", "User Time Out", left, 3630, 810, 1140, 210},
        {1, "xIdleLimit", "QLineEdit", "120", 0, 4815, 750, 510, 330},
        {1, "", "QLabel", "Seconds", left, 5385, 810, 735, 210},
        {1, "LogOption0", "QRadioButton", "Log All User Transactions", 0, 180, 1200, 2265, 225},
        {1, "LogOption1", "QRadioButton", "Log Only User Counts", 0, 180, 1450, 2220, 195},
        {1, "LogOption2", "QRadioButton", "No Logs", 0, 180, 1700, 1125, 195},
        {1, "ShowHostName", "QCheckBox", "S&how Host Name/IP addresses with User Names", 0, 2550,
         1110, 3870, 225},
        {1, "Beeper", "QCheckBox", "&Beep on new connection", 0, 2550, 1350, 2220, 225},
        {1, "", "QLabel", "Directory containing Header and Footer HTML files", left, 2550, 1575,
         3630, 255},
        {1, "HeaderDir", "QLineEdit", "\\", 0, 2550, 1755, 3645, 285},
        {1, "", "QLabel", "Local Server Name", left, 75, 2130, 1725, 195},
        {1, "LocalServer", "QLineEdit", "", 0, 1785, 2025, 4410, 330},

        {2, "ServerUpLabel", "QLabel", "Server Up Since.....", centre, 105, 345, 6375, 195},
        {2, "", "QLabel", "Total Server Connections", right, 135, 630, 1935, 195},
        {2, "TotalConnectionCounter", "QLabel", "X", left, 2205, 615, 1455, 240},
        {2, "", "QLabel", "Connections per Hour", right, 210, 915, 1875, 225},
        {2, "ConnectionsPer", "QLabel", "X", left, 2205, 915, 960, 225},
        {2, "", "QLabel", "Average Response Time (in seconds)", right, 555, 1140, 1500, 420},
        {2, "AvgResponseCounter", "QLabel", "X", left, 2205, 1230, 900, 195},
        {2, "", "QLabel", "Total Visitors", right, 885, 1545, 1215, 195},
        {2, "TotalVisitorsCounter", "QLabel", "X", left, 2205, 1545, 900, 210},
        {2, "", "QLabel", "Average Visitor Stay (in seconds)", right, 495, 1785, 1605, 465},
        {2, "TotalVisitorsTimeCounter", "QLabel", "X", left, 2205, 1860, 900, 210},
        {2, "", "QLabel", "Current Visitor Count", left, 3900, 540, 1650, 225},
        {2, "CurrentVisitorCounter", "QLabel", "X", left, 5550, 540, 915, 210},
        {2, "", "QLabel", "Peak Visitor Count", right, 3885, 735, 1530, 195},
        {2, "PeakVisitorCount", "QLabel", "X", left, 5535, 720, 780, 195},
        {2, "", "QLabel", "Data Transmitted (in Megabytes)", left, 3200, 900, 2400, 240},
        {2, "MegTransmittedCounter", "QLabel", "X", left, 5600, 900, 885, 195},
        {2, "", "QLabel", "Bandwidth consumed (in Kb/s)", left, 3200, 1150, 2355, 195},
        {2, "BandWidthCounter", "QLabel", "X", left, 5595, 1150, 885, 210},
        {2, "", "QFrame", "", 0, 3120, 1425, 3285, 900},
        {2, "", "QLabel", "Instant Average", left, 3885, 1440, 1380, 240},
        {2, "", "QLabel", "Bytes Transmitted", right, 3270, 1650, 1530, 195},
        {2, "InstantBytesTransmitted", "QLabel", "X", left, 4900, 1650, 1485, 225},
        {2, "", "QLabel", "Bandwidth Consumed", right, 3120, 1845, 1695, 225},
        {2, "InstantBandwidthUsed", "QLabel", "X", left, 4905, 1845, 1425, 255},
        {2, "", "QLabel", "Peak bandwidth", right, 3300, 2050, 1500, 180},
        {2, "PeakBandwidthUsed", "QLabel", "X", left, 4905, 2055, 1440, 180},

        {3, "", "QLabel", "Gabbleton", left, 3495, 540, 2715, 630},
        {3, "", "QLabel", "Gabbleton", left, 3465, 585, 2850, 570},

        {4, "", "QLabel", "Forum", left, 630, 360, 660, 270},
        {4, "PostForumsList", "QListWidget", "", 0, 135, 570, 1830, 900},
        {4, "", "QLabel", "Forum Activity", left, 3540, 345, 1575, 210},
        {4, "ForumActivityBox", "QPlainTextEdit", "", 0, 2040, 555, 2940, 645},
        {4, "DeleteMessageButton", "QPushButton", "Delete &Message", 0, 2040, 1230, 1500, 300},
        {4, "", "QLabel", "Participants", left, 5160, 345, 1200, 210},
        {4, "ParticipantsList", "QListWidget", "", 0, 5040, 555, 1410, 645},
        {4, "KickButton", "QPushButton", "&Kick Participant", 0, 5040, 1230, 1410, 300},
        {4, "", "QLabel", "Administrative Messaging", left, 930, 1560, 2205, 240},
        {4, "", "QLabel", "User Name", left, 300, 1755, 1065, 195},
        {4, "AdminUserName", "QLineEdit", "Administrator", 0, 195, 1965, 1260, 330},
        {4, "", "QLabel", "Message", left, 3210, 1755, 915, 240},
        {4, "AdminMessage", "QLineEdit", "", 0, 1620, 1980, 3780, 330},
        {4, "AdminPostButton", "QPushButton", "&Post", 0, 5475, 1980, 990, 330},

        {-2, "MembersWindow", "gabbleton::MembersWindow", "", 0, 0, 0, 6585, 2010},
        {-2, "", "QLabel", "Members", left, 120, 120, 1500, 210},
        {-2, "MembersList", "QListWidget", "", 0, 120, 360, 3975, 1530},
        {-2, "AddMemberButton", "QPushButton", "Add &Member...", 0, 4290, 360, 2175, 375},
        {-2, "MemberPasswordButton", "QPushButton", "Change &Password...", 0, 4290, 825, 2175, 375},
        {-2, "RemoveMemberButton", "QPushButton", "&Remove Member", 0, 4290, 1290, 2175, 375},
    };
    for (const Row& row : rows) {
      const QString name = QString::fromLatin1(row.name);
      // The coordinates keep the tags apart where captions repeat, as in "3 Gabbleton (3495, 540)"
      // and "3 Gabbleton (3465, 585)". The arg calls run one after another, so a caption holding a
      // marker such as %3 would be filled in by a later call.
      const QString tag = QStringLiteral("%1 %2 (%3, %4)")
                              .arg(row.tab)
                              .arg(name.isEmpty() ? QString::fromLatin1(row.caption) : name)
                              .arg(row.x)
                              .arg(row.y);
      QTest::newRow(qPrintable(tag)) << row.tab << name << QString::fromLatin1(row.kind)
                                     << QString::fromLatin1(row.caption) << row.align
                                     << QRect(row.x, row.y, row.width, row.height);
    }
  }

  // Runs once per row: turns the twips into pixels, picks the widget the place is measured from,
  // finds the control by name or by kind, caption and place, then checks a label's alignment.
  void controls() {
    QFETCH(int, tab);
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, caption);
    QFETCH(int, align);
    QFETCH(QRect, twips);
    // 15 twips to the pixel; a tab page starts below the 300-twip strip.
    const auto pixels = [](int value) { return qRound(value / 15.0); };
    // For Command2 on tab 0, y is 1080 - 300 = 780 twips, or 52 pixels; with x 480, width 1335 and
    // height 375 the expected place is 32,52 and 89x25.
    const int top = tab < 0 ? twips.y() : twips.y() - 300;
    const QRect place(pixels(twips.x()), pixels(top), pixels(twips.width()),
                      pixels(twips.height()));

    // The starting choice serves tab -1; the two lines after it replace it for a tab page or the
    // Members window.
    QWidget* area = form->centralWidget();
    if (tab >= 0) area = Find<QTabWidget>("SSTab1")->widget(tab);
    if (tab == -2) area = Find<MembersWindow>("MembersWindow");
    QVERIFY(area != nullptr);
    // Both corners are mapped to the common top-level window and subtracted, because mapTo needs
    // an ancestor and the status bar is no descendant of the central widget. It lies below that
    // area, at y 173.
    const auto placeIn = [area](const QWidget* control) {
      return QRect(control->mapTo(area->window(), QPoint(0, 0)) -
                       area->mapTo(area->window(), QPoint(0, 0)),
                   control->size());
    };

    QWidget* control = nullptr;
    if (!name.isEmpty()) {
      // Tab -1 searches the whole form, since the status bar is outside the central widget. The
      // other rows search only their own area, so a control on the wrong tab is not found.
      control = tab == -1 ? Find<QWidget>(name) : area->findChild<QWidget*>(name);
      // findChild never returns the widget it starts from, so the MembersWindow row, which
      // describes the area itself, is matched here.
      if (control == nullptr && area->objectName() == name) control = area;
      QVERIFY2(control != nullptr, "no control of that name here");
      // inherits also accepts a subclass of the listed kind, unlike the unnamed search below; on
      // failure the real class name is printed.
      QVERIFY2(control->inherits(qPrintable(kind)), control->metaObject()->className());
      QCOMPARE(Caption(control), caption);
      QCOMPARE(placeIn(control), place);
    } else {
      // Unnamed: the control of this exact kind and caption at this place.
      QStringList seen;
      // Only direct children count, which leaves out the inner widgets that Qt builds inside lists
      // and other composite controls.
      for (QWidget* child : area->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // The class must match exactly: QLabel derives from QFrame, so a looser test would let
        // labels without text pass for the unnamed QFrame on tab 2.
        if (QString::fromLatin1(child->metaObject()->className()) != kind) continue;
        if (Caption(child) != caption) continue;
        if (placeIn(child) == place) control = child;
        const QRect at = placeIn(child);
        // Collects the pixel places of all candidates with the right kind and caption, so a
        // failure tells a moved control from one that is absent.
        seen << QStringLiteral("%1,%2 %3x%4").arg(at.x()).arg(at.y()).arg(at.width()).arg(at.height());
      }
      QVERIFY2(control != nullptr,
               qPrintable(QStringLiteral("not at its place; with this caption: ") +
                          (seen.isEmpty() ? QStringLiteral("none") : seen.join(QLatin1String("; ")))));
    }
    if (align != 0) {
      auto* label = qobject_cast<QLabel*>(control);
      QVERIFY(label != nullptr);
      // The mask drops the vertical bits, which the table does not describe.
      QCOMPARE(int(label->alignment() & Qt::AlignHorizontal_Mask), align);
    }
  }

  void typingLimits() {
    // The limits count characters, not values: four digits allow up to 9999 and three up to 999.
    // Both pairs deduce to the same type, const char* with int, which the braced list needs.
    for (const auto& [name, limit] : {std::pair{"xMaxMessages", 4}, std::pair{"xIdleLimit", 3}}) {
      QCOMPARE(Find<QLineEdit>(name)->maxLength(), limit);
    }
  }

  void initialStates() {
    QVERIFY(Find<QAbstractButton>("LogOption2")->isChecked());
    // Comparing the state, rather than asking isChecked, also rules out a partly checked box.
    QCOMPARE(Find<QCheckBox>("ShowHostName")->checkState(), Qt::Checked);
    QCOMPARE(Find<QCheckBox>("Beeper")->checkState(), Qt::Unchecked);
  }

  // The title's shadow lies 30 twips left and 45 lower, in grey, behind it.
  void aboutTitle() {
    // controls_data lists these two labels without names, as its unnamed search ignores object
    // names; here the names are needed to tell title from shadow.
    auto* title = Find<QLabel>("AboutTitle");
    auto* shadow = Find<QLabel>("AboutTitleShadow");
    QVERIFY(title && shadow);
    QCOMPARE(title->text(), QStringLiteral("Gabbleton"));
    // pointSizeF gives -1 for a font sized in pixels, so this also requires the size to be set in
    // points.
    QCOMPARE(title->font().pointSizeF(), 26.25);
    // The family asked for, not the one the system found, so the check does not depend on Arial
    // being installed.
    QCOMPARE(title->font().families().value(0), QStringLiteral("Arial"));
    // At 15 twips to the pixel, 30 left is -2 and 45 down is 3; the table agrees, with 231,19 for
    // the shadow and 233,16 for the title.
    QCOMPARE(shadow->pos(), title->pos() + QPoint(-2, 3));
    QCOMPARE(shadow->palette().color(QPalette::WindowText), QColor(128, 128, 128));
    const QObjectList siblings = title->parent()->children();
    // Qt paints sibling widgets in the order of their parent's child list, so the earlier one lies
    // behind.
    QVERIFY(siblings.indexOf(shadow) < siblings.indexOf(title));
  }

  void activityLight() {
    auto* light = Find<ActivityLight>("UpdateLight");
    QVERIFY(light != nullptr);
    QCOMPARE(light->color(), QColor(0, 192, 0));
    form->SetLight(LightRed);
    // Red replaces the resting green at once, with no turn of the event loop.
    QCOMPARE(light->color(), QColor(255, 128, 128));
    form->SetLight(LightYellow);
    // Yellow was asked for while red is still being held, so it appears only after that hold; the
    // macro keeps events running while it waits.
    QTRY_COMPARE_WITH_TIMEOUT(light->color(), QColor(255, 255, 0), 2000);
  }

  void statusBarClock() {
    // Bounded: a run across midnight sees the date change once at most.
    QTRY_COMPARE_WITH_TIMEOUT(Find<QLabel>("StatusDate")->text().trimmed(),
                              QLocale().toString(QDate::currentDate(), QLocale::ShortFormat),
                              2000);
    // Only presence is checked, since the exact text depends on the moment the test runs.
    QVERIFY(!Find<QLabel>("StatusTime")->text().trimmed().isEmpty());
    QVERIFY(Find<QLabel>("StatusPanel")->width() >= 200);
  }

  // Each statistics label shows its own text of the update.
  void statisticsShown() {
    using Text = std::string StatisticsDisplay::*;
    // Pairs each label's object name with the member whose text it must show. A statistic added to
    // the display is covered only once it has a row here.
    const std::pair<const char*, Text> labels[] = {
        {"TotalConnectionCounter", &StatisticsDisplay::TotalConnectionCounter},
        {"ConnectionsPer", &StatisticsDisplay::ConnectionsPer},
        {"AvgResponseCounter", &StatisticsDisplay::AvgResponseCounter},
        {"TotalVisitorsCounter", &StatisticsDisplay::TotalVisitorsCounter},
        {"TotalVisitorsTimeCounter", &StatisticsDisplay::TotalVisitorsTimeCounter},
        {"CurrentVisitorCounter", &StatisticsDisplay::CurrentVisitorCounter},
        {"PeakVisitorCount", &StatisticsDisplay::PeakVisitorCount},
        {"MegTransmittedCounter", &StatisticsDisplay::MegTransmittedCounter},
        {"BandWidthCounter", &StatisticsDisplay::BandWidthCounter},
        {"InstantBytesTransmitted", &StatisticsDisplay::InstantBytesTransmitted},
        {"InstantBandwidthUsed", &StatisticsDisplay::InstantBandwidthUsed},
        {"PeakBandwidthUsed", &StatisticsDisplay::PeakBandwidthUsed},
    };
    StatisticsDisplay display;
    for (std::size_t i = 0; i < std::size(labels); ++i) {
      // Every member gets a different text, from "101" and "202" up to "1212" for the twelfth, so
      // two labels fed from each other's member would be noticed. The subscript and .second bind
      // before .*, so no brackets are needed.
      display.*labels[i].second = std::to_string(101 * (i + 1));
    }
    form->ShowStatistics(display);
    // A second pass, after the single update, so each label is read with all the members filled
    // in. The texts must arrive unchanged and without the event loop running.
    for (std::size_t i = 0; i < std::size(labels); ++i) {
      auto* label = Find<QLabel>(QString::fromLatin1(labels[i].first));
      QVERIFY2(label != nullptr, labels[i].first);
      QCOMPARE(label->text(), QString::number(101 * (i + 1)));
    }
  }
};

namespace {
// Its constructor runs during static initialisation, with no call from elsewhere. The unnamed
// namespace keeps it apart from the objects of the same name in light_test.cpp and
// members_test.cpp.
const RegisterTest<LayoutTest> registered;
}

}  // namespace gabbleton::window_test

#include "layout_test.moc"
