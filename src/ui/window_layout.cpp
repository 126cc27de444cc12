#include "ui/window_layout.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDateTime>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTimer>

#include "ui/window_controls.h"
#include "ui/window_layout_rows.h"
#include "ui/window_light.h"

namespace gabbleton {

namespace {

// The window's inner area and the parts outside the tabs, in twips.
constexpr int InnerWidth = 6645;
constexpr int StatusBarTop = 2595;
constexpr int StatusBarHeight = 375;
constexpr int EmptyPanelMinimum = 3000;
const QRect TabControlPlace = TwipsRect(30, 150, 6615, 2415);
const QRect LightPlace = TwipsRect(6500, 0, 150, 150);
// The window's top left on the screen.
constexpr int WindowLeft = 2430;
constexpr int WindowTop = 2400;
// The Members window's inner area.
constexpr int MembersWidth = 6585;
constexpr int MembersHeight = 2010;

// Every control on the tabs uses this size; the window's own font (menu,
// status bar) is larger and bold.
constexpr double ControlPointSize = 8.25;
constexpr double WindowPointSize = 9;
constexpr double TitlePointSize = 26.25;
const QColor ShadowGrey(128, 128, 128);

// Arial as rendered here runs about 3% wider than the hinted Arial the
// places were measured with, so captions that filled their places would be
// cut short; narrowing the glyphs by 4% brings them back inside.
constexpr int ControlStretch = 96;

QFont ControlFont() {
  QFont font = ArialFont(ControlPointSize);
  font.setStretch(ControlStretch);
  return font;
}

QLabel* MakeLabel(const ControlRow& row, QWidget* page, Qt::Alignment alignment) {
  auto* label = new QLabel(QString::fromLatin1(row.caption), page);
  label->setAlignment(alignment);
  return label;
}

QWidget* MakeTitle(const ControlRow& row, QWidget* page, bool shadow) {
  QLabel* title = MakeLabel(row, page, Qt::AlignLeft | Qt::AlignTop);
  title->setFont(ArialFont(TitlePointSize));
  if (shadow) {
    QPalette palette = title->palette();
    palette.setColor(QPalette::WindowText, ShadowGrey);
    title->setPalette(palette);
  }
  return title;
}

QWidget* MakeTextBox(const ControlRow& row, QWidget* page) {
  auto* box = new QLineEdit(QString::fromLatin1(row.caption), page);
  if (row.limit > 0) SetTypingLimit(box, row.limit);
  return box;
}

QWidget* MakeListBox(QWidget* page) {
  auto* list = new QListWidget(page);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setSortingEnabled(false);
  return list;
}

QWidget* MakeActivityBox(QWidget* page) {
  auto* box = new QPlainTextEdit(page);
  box->setLineWrapMode(QPlainTextEdit::NoWrap);
  box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // A snapshot of the store: typing into it would change nothing.
  box->setReadOnly(true);
  return box;
}

QWidget* MakeOptionButton(const ControlRow& row, QWidget* page, QButtonGroup*& group) {
  if (group == nullptr) {
    group = new QButtonGroup(page);
    group->setObjectName(QStringLiteral("LogOption"));
  }
  auto* option = new QRadioButton(QString::fromLatin1(row.caption), page);
  group->addButton(option, static_cast<int>(group->buttons().size()));
  return option;
}

QWidget* MakeRectangle(QWidget* page) {
  auto* frame = new QFrame(page);
  frame->setFrameShape(QFrame::Box);
  frame->setFrameShadow(QFrame::Plain);
  return frame;
}

QWidget* MakeControl(const ControlRow& row, QWidget* page, QButtonGroup*& options) {
  const QString caption = QString::fromLatin1(row.caption);
  switch (row.kind) {
    case ControlKind::Label:
      return MakeLabel(row, page, Qt::AlignLeft | Qt::AlignTop);
    case ControlKind::RightLabel:
      return MakeLabel(row, page, Qt::AlignRight | Qt::AlignTop);
    case ControlKind::WrappedLabel: {
      QLabel* label = MakeLabel(row, page, Qt::AlignRight | Qt::AlignTop);
      label->setWordWrap(true);
      return label;
    }
    case ControlKind::CentredLabel:
      return MakeLabel(row, page, Qt::AlignHCenter | Qt::AlignTop);
    case ControlKind::TextBox:
      return MakeTextBox(row, page);
    case ControlKind::Button:
      return new QPushButton(caption, page);
    case ControlKind::ListBox:
      return MakeListBox(page);
    case ControlKind::CheckBox:
      return new QCheckBox(caption, page);
    case ControlKind::GreyableBox:
      return new GreyableCheckBox(caption, page);
    case ControlKind::OptionButton:
      return MakeOptionButton(row, page, options);
    case ControlKind::Rectangle:
      return MakeRectangle(page);
    case ControlKind::ActivityBox:
      return MakeActivityBox(page);
    case ControlKind::Title:
      return MakeTitle(row, page, false);
    case ControlKind::TitleShadow:
      return MakeTitle(row, page, true);
  }
  return nullptr;
}

// `top`: how far above the area's top the rows' places are measured from.
void BuildControls(QWidget* area, std::span<const ControlRow> rows, int top) {
  QButtonGroup* options = nullptr;
  for (const ControlRow& row : rows) {
    QWidget* control = MakeControl(row, area, options);
    if (*row.name != '\0') control->setObjectName(QString::fromLatin1(row.name));
    control->setGeometry(TwipsRect(row.x, row.y - top, row.width, row.height));
  }
}

QWidget* BuildTabPage(std::span<const ControlRow> rows) {
  auto* page = new QWidget;
  BuildControls(page, rows, TabStripTwips);
  return page;
}

void BuildMenu(QMainWindow& form) {
  QMenu* file = form.menuBar()->addMenu(QStringLiteral("&File"));
  file->setObjectName(QStringLiteral("FILE"));
  const struct {
    const char* name;
    const char* caption;
  } commands[] = {{"SETTINGS", "&Save Settings"},
                  {"SHUTDOWN", "S&erver Shutdown"},
                  {"RESTART", "&Restart Server"},
                  {"MEMBERS", "&Members..."},
                  {"EXIT", "E&xit"}};
  for (const auto& command : commands) {
    QAction* action = file->addAction(QString::fromLatin1(command.caption));
    action->setObjectName(QString::fromLatin1(command.name));
  }
  file->findChild<QAction*>(QStringLiteral("SHUTDOWN"))->setCheckable(true);
}

QLabel* StatusPanel(QStatusBar* bar, const char* name, Qt::Alignment alignment) {
  auto* panel = new QLabel(bar);
  panel->setObjectName(QString::fromLatin1(name));
  panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  panel->setAlignment(alignment | Qt::AlignVCenter);
  return panel;
}

// The date and time panels follow the clock once a second, in the
// system's short formats; the program never writes anything else there.
void BuildStatusBar(QMainWindow& form) {
  auto* bar = new QStatusBar(&form);
  bar->setObjectName(QStringLiteral("StatusBar1"));
  bar->setSizeGripEnabled(false);
  bar->setFixedHeight(StatusBarHeight / TwipsPerPixel);
  QLabel* empty = StatusPanel(bar, "StatusPanel", Qt::AlignLeft);
  empty->setMinimumWidth(EmptyPanelMinimum / TwipsPerPixel);
  QLabel* date = StatusPanel(bar, "StatusDate", Qt::AlignHCenter);
  QLabel* time = StatusPanel(bar, "StatusTime", Qt::AlignHCenter);
  bar->addWidget(empty, 1);
  bar->addPermanentWidget(date);
  bar->addPermanentWidget(time);
  form.setStatusBar(bar);

  const auto showNow = [date, time] {
    const QDateTime now = QDateTime::currentDateTime();
    const QLocale locale;
    date->setText(QLatin1Char(' ') + locale.toString(now.date(), QLocale::ShortFormat) +
                  QLatin1Char(' '));
    time->setText(QLatin1Char(' ') + locale.toString(now.time(), QLocale::ShortFormat) +
                  QLatin1Char(' '));
  };
  showNow();
  auto* clock = new QTimer(bar);
  clock->setObjectName(QStringLiteral("StatusClock"));
  QObject::connect(clock, &QTimer::timeout, bar, showNow);
  clock->start(1000);
}

void BuildCentre(QMainWindow& form) {
  auto* centre = new QWidget(&form);
  centre->setFixedSize(InnerWidth / TwipsPerPixel, StatusBarTop / TwipsPerPixel);
  auto* tabs = new TabControl(TabStripTwips / TwipsPerPixel, centre);
  tabs->setObjectName(QStringLiteral("SSTab1"));
  tabs->setFont(ControlFont());
  tabs->setGeometry(TabControlPlace);
  for (const TabRow& tab : WindowTabs()) {
    tabs->addTab(BuildTabPage(tab.controls), QString::fromLatin1(tab.caption));
  }
  tabs->setCurrentIndex(0);
  auto* light = new ActivityLight(centre);
  light->setGeometry(LightPlace);
  form.setCentralWidget(centre);
}

}  // namespace

QRect TwipsRect(int x, int y, int width, int height) {
  const auto pixels = [](int twips) { return (twips + TwipsPerPixel / 2) / TwipsPerPixel; };
  return QRect(pixels(x), pixels(y), pixels(width), pixels(height));
}

QFont ArialFont(double pointSize, bool bold) {
  QFont font;
  font.setFamilies({QStringLiteral("Arial"), QStringLiteral("Liberation Sans")});
  font.setPointSizeF(pointSize);
  font.setBold(bold);
  return font;
}

void BuildMainFormLayout(QMainWindow& form) {
  form.setWindowTitle(QStringLiteral("Gabbleton"));
  // A fixed frame: no maximise button, no resizing.
  form.setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                      Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                      Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  form.setFont(ArialFont(WindowPointSize, true));
  BuildMenu(form);
  BuildCentre(form);
  BuildStatusBar(form);
  form.layout()->setSizeConstraint(QLayout::SetFixedSize);
  form.move(WindowLeft / TwipsPerPixel, WindowTop / TwipsPerPixel);
}

void BuildMembersLayout(QWidget& window) {
  window.setWindowTitle(QStringLiteral("Members"));
  window.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                        Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                        Qt::MSWindowsFixedSizeDialogHint);
  window.setFont(ControlFont());
  BuildControls(&window, MembersWindowControls(), 0);
  window.setFixedSize(MembersWidth / TwipsPerPixel, MembersHeight / TwipsPerPixel);
}

}  // namespace gabbleton
