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

#include <span>

#include "ui/window_controls.h"
#include "ui/window_light.h"

namespace gabbleton {

namespace {

enum class Kind {
  Label,          // text at the top left
  RightLabel,     // text at the top right
  WrappedLabel,   // right-aligned over two lines
  CentredLabel,   // centred, transparent
  TextBox,
  Button,
  ListBox,        // one selection, unsorted
  CheckBox,
  GreyableBox,    // check box whose third (greyed) state the program may set
  OptionButton,   // one of the tab's option group
  Rectangle,      // a plain frame around a group of labels
  ActivityBox,    // multi-line text, both scroll bars
  Title,          // the program's name, large
  TitleShadow,    // the same in grey, behind it
};

// One control of a tab: place in twips from the tab control's top left.
// limit is a text box's typing limit, 0 for none.
struct ControlRow {
  Kind kind;
  const char* name;
  const char* caption;
  int x, y, width, height;
  int limit = 0;
};

const ControlRow ForumConfigurationTab[] = {
    {Kind::Label, "", "New Forum Name", 120, 480, 1335, 255},
    {Kind::TextBox, "NewForum", "", 120, 720, 2175, 285},
    {Kind::Button, "Command2", "&Add New Forum", 480, 1080, 1335, 375},
    {Kind::RightLabel, "", "Header File:", 135, 1530, 1050, 195},
    {Kind::Label, "HeaderLabel", " ----", 1260, 1530, 1185, 240},
    {Kind::RightLabel, "", "Footer File:", 180, 1800, 960, 195},
    {Kind::Label, "FooterLabel", " ---", 1260, 1800, 1185, 240},
    {Kind::ListBox, "ForumsList", "", 2520, 450, 3975, 1230},
    {Kind::Button, "Command1", "&Delete Forum", 3720, 1800, 1455, 375},
};

const ControlRow ServerSetupTab[] = {
    {Kind::Label, "", "Server Port Number", 150, 525, 1515, 240},
    {Kind::TextBox, "PortNumber", "8001", 1650, 450, 690, 285},
    {Kind::Label, "", "Maximum Messages per Forum", 2535, 480, 2250, 240},
    {Kind::TextBox, "xMaxMessages", "25", 4785, 435, 540, 285, 4},
    {Kind::Label, "", "GMT Time Adjustment", 135, 840, 1575, 240},
    {Kind::TextBox, "GMTAdjust", "-0600", 1785, 825, 570, 315},
    {Kind::Label, "", "User Time Out", 3630, 810, 1140, 210},
    {Kind::TextBox, "xIdleLimit", "120", 4815, 750, 510, 330, 3},
    {Kind::Label, "", "Seconds", 5385, 810, 735, 210},
    {Kind::OptionButton, "LogOption0", "Log All User Transactions", 180, 1200, 2265, 225},
    {Kind::OptionButton, "LogOption1", "Log Only User Counts", 180, 1450, 2220, 195},
    {Kind::OptionButton, "LogOption2", "No Logs", 180, 1700, 1125, 195},
    {Kind::GreyableBox, "ShowHostName", "S&how Host Name/IP addresses with User Names", 2550, 1110,
     3870, 225},
    {Kind::CheckBox, "Beeper", "&Beep on new connection", 2550, 1350, 2220, 225},
    {Kind::Label, "", "Directory containing Header and Footer HTML files", 2550, 1575, 3630, 255},
    {Kind::TextBox, "HeaderDir", "\\", 2550, 1755, 3645, 285},
    {Kind::Label, "", "Local Server Name", 75, 2130, 1725, 195},
    {Kind::TextBox, "LocalServer", "", 1785, 2025, 4410, 330},
};

const ControlRow StatisticsTab[] = {
    {Kind::CentredLabel, "ServerUpLabel", "Server Up Since.....", 105, 345, 6375, 195},
    {Kind::RightLabel, "", "Total Server Connections", 135, 630, 1935, 195},
    {Kind::Label, "TotalConnectionCounter", "X", 2205, 615, 1455, 240},
    {Kind::RightLabel, "", "Connections per Hour", 210, 915, 1875, 225},
    {Kind::Label, "ConnectionsPer", "X", 2205, 915, 960, 225},
    {Kind::WrappedLabel, "", "Average Response Time (in seconds)", 555, 1140, 1500, 420},
    {Kind::Label, "AvgResponseCounter", "X", 2205, 1230, 900, 195},
    {Kind::RightLabel, "", "Total Visitors", 885, 1545, 1215, 195},
    {Kind::Label, "TotalVisitorsCounter", "X", 2205, 1545, 900, 210},
    {Kind::WrappedLabel, "", "Average Visitor Stay (in seconds)", 495, 1785, 1605, 465},
    {Kind::Label, "TotalVisitorsTimeCounter", "X", 2205, 1860, 900, 210},
    {Kind::Label, "", "Current Visitor Count", 3900, 540, 1650, 225},
    {Kind::Label, "CurrentVisitorCounter", "X", 5550, 540, 915, 210},
    {Kind::RightLabel, "", "Peak Visitor Count", 3885, 735, 1530, 195},
    {Kind::Label, "PeakVisitorCount", "X", 5535, 720, 780, 195},
    {Kind::Label, "", "Data Transmitted (in Megabytes)", 3200, 900, 2400, 240},
    {Kind::Label, "MegTransmittedCounter", "X", 5600, 900, 885, 195},
    {Kind::Label, "", "Bandwidth consumed (in Kb/s)", 3200, 1150, 2355, 195},
    {Kind::Label, "BandWidthCounter", "X", 5595, 1150, 885, 210},
    // The frame comes first so the labels inside it lie on top.
    {Kind::Rectangle, "", "", 3120, 1425, 3285, 900},
    {Kind::Label, "", "Instant Average", 3885, 1440, 1380, 240},
    {Kind::RightLabel, "", "Bytes Transmitted", 3270, 1650, 1530, 195},
    {Kind::Label, "InstantBytesTransmitted", "X", 4900, 1650, 1485, 225},
    {Kind::RightLabel, "", "Bandwidth Consumed", 3120, 1845, 1695, 225},
    {Kind::Label, "InstantBandwidthUsed", "X", 4905, 1845, 1425, 255},
    {Kind::RightLabel, "", "Peak bandwidth", 3300, 2050, 1500, 180},
    {Kind::Label, "PeakBandwidthUsed", "X", 4905, 2055, 1440, 180},
};

const ControlRow AboutTab[] = {
    // The shadow first, so the title lies on top of it.
    {Kind::TitleShadow, "AboutTitleShadow", "Gabbleton", 3465, 585, 2850, 570},
    {Kind::Title, "AboutTitle", "Gabbleton", 3495, 540, 2715, 630},
};

const ControlRow ForumDetailTab[] = {
    {Kind::Label, "", "Forum", 630, 360, 660, 270},
    {Kind::ListBox, "PostForumsList", "", 135, 570, 1830, 900},
    {Kind::Label, "", "Forum Activity", 3540, 345, 1575, 210},
    {Kind::ActivityBox, "ForumActivityBox", "", 2040, 555, 4410, 945},
    {Kind::Label, "", "Administrative Messaging", 930, 1560, 2205, 240},
    {Kind::Label, "", "User Name", 300, 1755, 1065, 195},
    {Kind::TextBox, "AdminUserName", "Administrator", 195, 1965, 1260, 330},
    {Kind::Label, "", "Message", 3210, 1755, 915, 240},
    {Kind::TextBox, "AdminMessage", "", 1620, 1980, 3780, 330},
    {Kind::Button, "AdminPostButton", "&Post", 5475, 1980, 990, 330},
};

struct TabRow {
  const char* caption;
  std::span<const ControlRow> controls;
};

const TabRow Tabs[] = {
    {"Forum Configuration", ForumConfigurationTab},
    {"Server Setup", ServerSetupTab},
    {"Statistics", StatisticsTab},
    {"About", AboutTab},
    {"Forum Detail", ForumDetailTab},
};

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

// The labels of the Server Setup and Statistics tabs and the other controls
// use this size; the window's own font is larger and bold.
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
    case Kind::Label:
      return MakeLabel(row, page, Qt::AlignLeft | Qt::AlignTop);
    case Kind::RightLabel:
      return MakeLabel(row, page, Qt::AlignRight | Qt::AlignTop);
    case Kind::WrappedLabel: {
      QLabel* label = MakeLabel(row, page, Qt::AlignRight | Qt::AlignTop);
      label->setWordWrap(true);
      return label;
    }
    case Kind::CentredLabel:
      return MakeLabel(row, page, Qt::AlignHCenter | Qt::AlignTop);
    case Kind::TextBox:
      return MakeTextBox(row, page);
    case Kind::Button:
      return new QPushButton(caption, page);
    case Kind::ListBox:
      return MakeListBox(page);
    case Kind::CheckBox:
      return new QCheckBox(caption, page);
    case Kind::GreyableBox:
      return new GreyableCheckBox(caption, page);
    case Kind::OptionButton:
      return MakeOptionButton(row, page, options);
    case Kind::Rectangle:
      return MakeRectangle(page);
    case Kind::ActivityBox:
      return MakeActivityBox(page);
    case Kind::Title:
      return MakeTitle(row, page, false);
    case Kind::TitleShadow:
      return MakeTitle(row, page, true);
  }
  return nullptr;
}

QWidget* BuildTabPage(std::span<const ControlRow> rows) {
  auto* page = new QWidget;
  QButtonGroup* options = nullptr;
  for (const ControlRow& row : rows) {
    QWidget* control = MakeControl(row, page, options);
    if (*row.name != '\0') control->setObjectName(QString::fromLatin1(row.name));
    control->setGeometry(TwipsRect(row.x, row.y - TabStripTwips, row.width, row.height));
  }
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
  for (const TabRow& tab : Tabs) {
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

}  // namespace gabbleton
