// The activity light: a red or yellow phase that the server sets and resets
// within one handler still reaches the screen, for about a tenth of a second.
#include <QElapsedTimer>
#include <QEvent>
#include <QImage>
#include <QPixmap>
#include <QTest>

#include "ui/window_light.h"
#include "window_fixture.h"

namespace gabbleton::window_test {

namespace {

const QColor Green(0, 192, 0);
const QColor Yellow(255, 255, 0);
const QColor Red(255, 128, 128);

// Notes the colour of every picture of the light that is painted.
class PaintRecorder : public QObject {
 public:
  explicit PaintRecorder(ActivityLight* light) : light_(light) { light->installEventFilter(this); }
  QList<QColor> painted;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == light_ && event->type() == QEvent::Paint) painted << light_->color();
    return false;
  }

 private:
  ActivityLight* light_;
};

// The colour in the middle of the light as it is drawn.
QColor DrawnColor(ActivityLight* light) {
  const QImage picture = light->grab().toImage();
  return picture.pixelColor(picture.rect().center());
}

// The painted colours with repeats in a row left out.
QList<QColor> Phases(const QList<QColor>& painted) {
  QList<QColor> phases;
  for (const QColor& color : painted) {
    if (phases.isEmpty() || phases.back() != color) phases << color;
  }
  return phases;
}

}  // namespace

class LightTest : public WindowTestCase {
  Q_OBJECT

 private slots:
  void phaseHeld_data() {
    QTest::addColumn<QColor>("phase");
    QTest::addColumn<uint>("rgb");
    QTest::newRow("connection request") << Red << uint(LightRed);
    QTest::newRow("statistics update") << Yellow << uint(LightYellow);
  }

  // As one handler does: the phase is set and reset before the loop runs.
  void phaseHeld() {
    QFETCH(QColor, phase);
    QFETCH(uint, rgb);
    MainForm form;
    form.show();
    auto* light = form.findChild<ActivityLight*>(QStringLiteral("UpdateLight"));
    QVERIFY(light != nullptr);
    PaintRecorder recorder(light);
    QElapsedTimer clock;
    clock.start();
    form.SetLight(rgb);
    form.SetLight(LightGreen);
    QCoreApplication::processEvents();
    QCOMPARE(light->color(), phase);
    QCOMPARE(DrawnColor(light), phase);
    QTRY_COMPARE_WITH_TIMEOUT(light->color(), Green, 2000);
    const qint64 held = clock.elapsed();
    QVERIFY2(held >= ActivityLight::HoldMs - 5, qPrintable(QString::number(held)));
    QCOMPARE(DrawnColor(light), Green);
    QCoreApplication::processEvents();
    QCOMPARE(Phases(recorder.painted), (QList<QColor>{phase, Green}));
  }

  // A tick that runs while a connection's phase is held is shown after it.
  void phasesInTurn() {
    MainForm form;
    form.show();
    auto* light = form.findChild<ActivityLight*>(QStringLiteral("UpdateLight"));
    PaintRecorder recorder(light);
    form.SetLight(LightRed);
    form.SetLight(LightGreen);
    form.SetLight(LightYellow);
    form.SetLight(LightGreen);
    form.SetLight(LightRed);
    form.SetLight(LightGreen);
    QTRY_COMPARE_WITH_TIMEOUT(light->color(), Green, 2000);
    QCoreApplication::processEvents();
    QCOMPARE(Phases(recorder.painted), (QList<QColor>{Red, Yellow, Green}));
  }

  // A phase the server leaves set stays on after its hold.
  void phaseLeftOn() {
    MainForm form;
    form.show();
    auto* light = form.findChild<ActivityLight*>(QStringLiteral("UpdateLight"));
    form.SetLight(LightYellow);
    QTest::qWait(3 * ActivityLight::HoldMs);
    QCOMPARE(light->color(), Yellow);
    form.SetLight(LightGreen);
    QCOMPARE(light->color(), Green);
  }

  // Requests served one after another by the real server light it red.
  void redWhileServing() {
    WindowFixture window;
    QVERIFY2(window.Start(), qPrintable(window.error()));
    auto* light = window.Find<ActivityLight>("UpdateLight");
    QTRY_COMPARE_WITH_TIMEOUT(light->color(), Green, 2000);
    PaintRecorder recorder(light);
    int redSamples = 0;
    for (int i = 0; i < 20; ++i) {
      const Exchange served = SendRequest(window.port(), "GET /Ad/ HTTP/1.0\r\n\r\n");
      QVERIFY(served.answer.startsWith("HTTP/1.0 200 OK\r\n"));
      if (light->color() == Red) ++redSamples;
    }
    QVERIFY(redSamples > 0);
    QVERIFY(recorder.painted.contains(Red));
    QTRY_COMPARE_WITH_TIMEOUT(light->color(), Green, 2000);
  }
};

namespace {
const RegisterTest<LightTest> registered;
}

}  // namespace gabbleton::window_test

#include "light_test.moc"
