// The settings controls as views of the settings record: filled from the
// loaded file, and every edit written to the record at once.
#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QTest>

#include <initializer_list>
#include <map>

#include "window_fixture.h"

namespace gabbleton::window_test {

// One keystroke into a text box and what it leaves: the box's text and the
// number the change rule made of it.
struct Keystroke {
  int key;  // Qt::Key, or a character typed as text when key is 0
  char typed;
  const char* text;
  int number;
};

class SettingsViewTest : public WindowTestCase {
  Q_OBJECT

 private:
  std::unique_ptr<WindowFixture> window;

  bool StartWith(const std::string& settings, const std::vector<std::string>& forums = {}) {
    window = std::make_unique<WindowFixture>();
    StartOptions options;
    options.settings = settings;
    options.forums = forums;
    if (!window->Start(options)) {
      qWarning("start-up failed: %s", qPrintable(window->error()));
      return false;
    }
    return true;
  }

  QString Text(const char* box) { return window->Find<QLineEdit>(box)->text(); }

  // Types the keystrokes one by one at the end of the idle-time box; after
  // each, the box and the idle limit in force are as the step says.
  void TypeIntoIdleLimit(std::initializer_list<Keystroke> steps) {
    QLineEdit* box = window->Find<QLineEdit>("xIdleLimit");
    box->setFocus();
    box->end(false);
    for (const Keystroke& step : steps) {
      if (step.key != 0) {
        QTest::keyClick(box, static_cast<Qt::Key>(step.key));
      } else {
        QTest::keyClicks(box, QString(QLatin1Char(step.typed)));
      }
      QCOMPARE(box->text(), QString::fromLatin1(step.text));
      QCOMPARE(window->server().settings.IdleLimit, std::int16_t(step.number));
      QCOMPARE(window->server().settings.IdleLimitText, std::string(step.text));
    }
  }

 private slots:
  void cleanup() { window.reset(); }

  // The file's values reach every control, a value longer than its box's
  // typing limit included, and showing them changes nothing in the record.
  void filledFromSettingsFile() {
    QVERIFY(StartWith(
        "LogSettings=1\r\nMaxMessages=30\r\nHTMLPath=pages\\\r\nShowHostName=2\r\n"
        "IdleLimit=1000\r\nGMTAdjust=+0100\r\n",
        {"Lobby"}));
    const ServerSettings& settings = window->server().settings;
    QCOMPARE(Text("PortNumber"), QString::number(window->port()));
    QCOMPARE(Text("xMaxMessages"), QStringLiteral("30"));
    QCOMPARE(Text("xIdleLimit"), QStringLiteral("1000"));
    QCOMPARE(Text("GMTAdjust"), QStringLiteral("+0100"));
    QCOMPARE(Text("HeaderDir"), QStringLiteral("pages\\"));
    QCOMPARE(Text("LocalServer"), QStringLiteral("127.0.0.1"));
    QVERIFY(window->Find<QRadioButton>("LogOption1")->isChecked());
    QVERIFY(!window->Find<QRadioButton>("LogOption2")->isChecked());
    QCOMPARE(window->Find<QCheckBox>("ShowHostName")->checkState(), Qt::PartiallyChecked);
    QCOMPARE(window->Find<QCheckBox>("Beeper")->checkState(), Qt::Unchecked);
    QListWidget* forums = window->Find<QListWidget>("ForumsList");
    QCOMPARE(forums->count(), 2);
    QCOMPARE(forums->item(1)->text(), QStringLiteral("Lobby"));
    QCOMPARE(settings.IdleLimit, std::int16_t{1000});
    QCOMPARE(settings.IdleLimitText, std::string("1000"));
    QCOMPARE(settings.MaxMessages, std::int16_t{30});
    QCOMPARE(settings.LogSetting, 1);
    QCOMPARE(settings.ShowHostName, 2);
  }

  void idleLimitKeystrokes() {
    QVERIFY(StartWith("LogSettings=2\r\n"));
    TypeIntoIdleLimit({
        {Qt::Key_Backspace, 0, "12", 12}, {Qt::Key_Backspace, 0, "1", 1},
        {Qt::Key_Backspace, 0, "", 0},    {0, '4', "4", 4},
        {0, '5', "45", 45},               {0, '0', "450", 450},
        {0, '7', "450", 450},  // a fourth character is refused
    });
  }

  // A loaded text above the typing limit is shown whole; it can be
  // shortened, and only typed back up to the limit.
  void overlongTextCanShrink() {
    QVERIFY(StartWith("LogSettings=2\r\nIdleLimit=10000\r\n"));
    QCOMPARE(Text("xIdleLimit"), QStringLiteral("10000"));
    TypeIntoIdleLimit({
        {0, '5', "10000", 10000},
        {Qt::Key_Backspace, 0, "1000", 1000},
        {0, '5', "1000", 1000},
        {Qt::Key_Backspace, 0, "100", 100},
        {Qt::Key_Backspace, 0, "10", 10},
        {0, '7', "107", 107},
        {0, '7', "107", 107},
    });
  }

  void maxMessagesChangeRule_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("number");
    QTest::newRow("a number") << "40" << 40;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("no number") << "abc" << 0;
    QTest::newRow("leading digits") << "12ab" << 12;
    QTest::newRow("negative") << "-5" << -5;
    QTest::newRow("exponent") << "1e4" << 10000;
    QTest::newRow("out of range keeps the last value") << "9e99" << 9;
    QTest::newRow("more than four characters") << "123456" << 1234;
  }

  void maxMessagesChangeRule() {
    QFETCH(QString, typed);
    QFETCH(int, number);
    QVERIFY(StartWith("LogSettings=2\r\n"));
    Retype(window->Find<QLineEdit>("xMaxMessages"), typed);
    QCOMPARE(window->server().settings.MaxMessages, std::int16_t(number));
    QCOMPARE(Text("xMaxMessages"), typed.left(4));
  }

  void textBoxes_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("typed");
    QTest::newRow("PortNumber") << "PortNumber" << "9090";
    QTest::newRow("GMTAdjust") << "GMTAdjust" << "+0530";
    QTest::newRow("HeaderDir") << "HeaderDir" << "\\templates\\";
    QTest::newRow("LocalServer") << "LocalServer" << "chat.example.org";
  }

  void textBoxes() {
    QFETCH(QString, control);
    QFETCH(QString, typed);
    QVERIFY(StartWith("LogSettings=2\r\n"));
    const ServerSettings& settings = window->server().settings;
    const std::map<QString, const std::string*> fields = {
        {"PortNumber", &settings.PortNumber},
        {"GMTAdjust", &settings.GMTAdjust},
        {"HeaderDir", &settings.HTMLPath},
        {"LocalServer", &settings.LocalServerName},
    };
    Retype(window->Find<QLineEdit>(qPrintable(control)), typed);
    QCOMPARE(QString::fromLatin1(*fields.at(control)), typed);
  }

  void logOptions() {
    QVERIFY(StartWith("LogSettings=2\r\n"));
    const ServerSettings& settings = window->server().settings;
    for (int option : {0, 1, 2, 0}) {
      QRadioButton* button =
          window->Find<QRadioButton>(qPrintable(QStringLiteral("LogOption%1").arg(option)));
      QTest::mouseClick(button, Qt::LeftButton);
      QVERIFY(button->isChecked());
      QCOMPARE(settings.LogSetting, option);
    }
  }

  // The operator ticks or clears; a greyed box, which only the file can
  // give, is cleared by a click.
  void checkBoxes() {
    QVERIFY(StartWith("LogSettings=2\r\nShowHostName=2\r\n"));
    const ServerSettings& settings = window->server().settings;
    QCheckBox* hostName = window->Find<QCheckBox>("ShowHostName");
    for (int expected : {0, 1, 0}) {
      QTest::mouseClick(hostName, Qt::LeftButton);
      QCOMPARE(settings.ShowHostName, expected);
    }
    QCheckBox* beeper = window->Find<QCheckBox>("Beeper");
    QTest::mouseClick(beeper, Qt::LeftButton);
    QVERIFY(settings.Beeper);
    QTest::mouseClick(beeper, Qt::LeftButton);
    QVERIFY(!settings.Beeper);
  }

  // A restart with the message limit typed below 1 takes 25, and the box
  // shows it.
  void restartShowsResetLimit() {
    QVERIFY(StartWith("LogSettings=2\r\n"));
    Retype(window->Find<QLineEdit>("xMaxMessages"), QStringLiteral("0"));
    QCOMPARE(window->server().settings.MaxMessages, std::int16_t{0});
    window->Find<QAction>("RESTART")->trigger();
    QCOMPARE(window->server().settings.MaxMessages, std::int16_t{25});
    QCOMPARE(Text("xMaxMessages"), QStringLiteral("25"));
  }
};

namespace {
const RegisterTest<SettingsViewTest> registered;
}

}  // namespace gabbleton::window_test

#include "settings_view_test.moc"
