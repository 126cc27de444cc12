// Runs every registered test class of the operator window in one
// QApplication; the exit status counts the failed classes.
#include <QApplication>
#include <QTest>

#include "window_fixture.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  int failed = 0;
  for (const auto& make : gabbleton::window_test::TestClasses()) {
    const std::unique_ptr<QObject> test = make();
    if (QTest::qExec(test.get(), argc, argv) != 0) ++failed;
  }
  return failed;
}
