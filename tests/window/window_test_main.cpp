// Runs every registered test class of the operator window in one
// QApplication; the exit status counts the failed classes. A first argument
// naming a class (e.g. "CommandsTest") runs that class alone, with the
// remaining arguments passed to it as usual.
#include <QApplication>
#include <QByteArray>
#include <QTest>

#include <vector>

#include "window_fixture.h"

namespace {

// The class name without its namespaces.
QByteArray ShortName(const QObject& test) {
  const QByteArray name = test.metaObject()->className();
  return name.mid(name.lastIndexOf(':') + 1);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  std::vector<char*> args(argv, argv + argc);
  QByteArray only;
  if (args.size() > 1 && args[1][0] != '-') {
    only = args[1];
    args.erase(args.begin() + 1);
  }
  int failed = 0;
  int ran = 0;
  for (const auto& make : gabbleton::window_test::TestClasses()) {
    const std::unique_ptr<QObject> test = make();
    if (!only.isEmpty() && ShortName(*test) != only) continue;
    ++ran;
    if (QTest::qExec(test.get(), static_cast<int>(args.size()), args.data()) != 0) ++failed;
  }
  if (ran == 0) {
    qWarning("no test class named %s", only.constData());
    return 1;
  }
  return failed;
}
