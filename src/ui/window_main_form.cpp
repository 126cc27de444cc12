#include "ui/window_main_form.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>

#include <exception>
#include <iterator>
#include <string>
#include <vector>

#include "app/startup.h"
#include "common/daemon_log.h"
#include "config/settings_file.h"
#include "forum/forum_list.h"
#include "forum/message_store.h"
#include "forum/moderation.h"
#include "history/history.h"
#include "stats/statistics.h"
#include "ui/window_icon.h"
#include "ui/window_layout.h"
#include "ui/window_light.h"
#include "ui/window_members.h"
#include "ui/window_settings_view.h"
#include "ui/window_text.h"

namespace gabbleton {

namespace {

QMessageBox::Icon BoxIcon(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::None: return QMessageBox::NoIcon;
    case MessageIcon::Exclamation: return QMessageBox::Warning;
    case MessageIcon::Information: return QMessageBox::Information;
    case MessageIcon::Critical: return QMessageBox::Critical;
  }
  return QMessageBox::NoIcon;
}

// The selected row of a one-selection list, -1 for none.
int SelectedRow(const QListWidget& list) {
  const QList<QListWidgetItem*> selected = list.selectedItems();
  return selected.isEmpty() ? -1 : list.row(selected.front());
}

// The operator's view shows each message on a line of its own.
QString ActivityView(const std::string& text) {
  QString view = FromCore(text);
  view.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return view;
}

}  // namespace

MainForm::MainForm(QWidget* parent) : QMainWindow(parent), beepSound_(&QApplication::beep) {
  BuildMainFormLayout(*this);
  setWindowIcon(GabbletonIcon());
  tabs_ = Find<QTabWidget>("SSTab1");
  newForum_ = Find<QLineEdit>("NewForum");
  forumsList_ = Find<QListWidget>("ForumsList");
  headerLabel_ = Find<QLabel>("HeaderLabel");
  footerLabel_ = Find<QLabel>("FooterLabel");
  serverUpLabel_ = Find<QLabel>("ServerUpLabel");
  postForumsList_ = Find<QListWidget>("PostForumsList");
  activityBox_ = Find<QPlainTextEdit>("ForumActivityBox");
  participantsList_ = Find<QListWidget>("ParticipantsList");
  adminUserName_ = Find<QLineEdit>("AdminUserName");
  adminMessage_ = Find<QLineEdit>("AdminMessage");
  shutdown_ = Find<QAction>("SHUTDOWN");
  light_ = Find<ActivityLight>("UpdateLight");
  members_ = new MembersWindow(this, *this);
  for (std::size_t i = 0; i < statisticsLabels_.size(); ++i) {
    statisticsLabels_[i] = Find<QLabel>(StatisticsTexts[i].name);
  }
  // Until start-up has loaded the settings, the controls show the initial record.
  ShowSettingsInControls(*this, ServerSettings{});
  ConnectCommands();
}

MainForm::~MainForm() = default;

template <typename Control>
Control* MainForm::Find(const char* name) const {
  auto* control = findChild<Control*>(QString::fromLatin1(name));
  Q_ASSERT_X(control != nullptr, "MainForm", name);
  return control;
}

void MainForm::ConnectCommands() {
  connect(Find<QPushButton>("Command2"), &QPushButton::clicked, this, [this] { AddNewForum(); });
  connect(Find<QPushButton>("Command1"), &QPushButton::clicked, this, [this] { DeleteForum(); });
  connect(forumsList_, &QListWidget::itemSelectionChanged, this, [this] { ShowTemplateNames(); });
  connect(tabs_, &QTabWidget::currentChanged, this, [this] { RefreshForumDetail(); });
  // A click on the forum already selected shows its messages afresh.
  connect(postForumsList_, &QListWidget::itemSelectionChanged, this, [this] { ShowForumActivity(); });
  connect(postForumsList_, &QListWidget::itemClicked, this, [this] { ShowForumActivity(); });
  connect(Find<QPushButton>("AdminPostButton"), &QPushButton::clicked, this,
          [this] { PostAsAdministrator(); });
  connect(Find<QPushButton>("DeleteMessageButton"), &QPushButton::clicked, this,
          [this] { DeleteSelectedMessage(); });
  connect(Find<QPushButton>("KickButton"), &QPushButton::clicked, this,
          [this] { KickSelectedParticipant(); });
  connect(Find<QAction>("SETTINGS"), &QAction::triggered, this, [this] { SaveSettings(); });
  connect(Find<QAction>("RESTART"), &QAction::triggered, this, [this] { RestartServer(); });
  connect(Find<QAction>("MEMBERS"), &QAction::triggered, this, [this] {
    members_->show();
    members_->raise();
    members_->activateWindow();
  });
  connect(Find<QAction>("EXIT"), &QAction::triggered, this, [this] { emit exitRequested(); });
  // SHUTDOWN's check mark is the shutdown state; the operator's click (and
  // only a click: a command setting the mark writes its own line) is an act.
  connect(shutdown_, &QAction::triggered, this, [](bool on) {
    LogInfo(on ? "window: server shutdown on: new connections are refused"
               : "window: server shutdown off: accepting connections");
  });
}

void MainForm::Attach(Server& server, SettingsOnFile* onFile) {
  server_ = &server;
  onFile_ = onFile;
  BindSettingsControls(*this, server.settings);
  members_->Attach(server);
}

void MainForm::ShowSettings() {
  if (server_ == nullptr) return;
  ShowSettingsInControls(*this, server_->settings);
  // A restart or a reload may have opened another history file.
  members_->ShowMembers();
}

// Runs a command that calls the core. A failure must not escape into Qt's
// event loop: it is shown, and the program goes on.
template <typename Action>
void MainForm::RunCommand(Action action) {
  if (server_ == nullptr) return;
  try {
    action();
  } catch (const std::exception& e) {
    ShowMessage(e.what(), MessageIcon::Critical, "Gabbleton");
  }
}

// The list widget and the record's forum list change together, so the
// widget always shows the list every other procedure reads.
void MainForm::AddNewForum() {
  if (server_ == nullptr) return;
  const std::string name = ToCore(newForum_->text());
  const ForumListChange change = gabbleton::AddNewForum(server_->settings, name);
  if (change == ForumListChange::Added) forumsList_->addItem(FromCore(name));
  // A refused name (a full list, a name already listed) stays typed, so
  // nothing is lost.
  if (change == ForumListChange::Added || change == ForumListChange::NothingAdded) {
    newForum_->clear();
  }
  ShowNotice(change);
}

void MainForm::DeleteForum() {
  if (server_ == nullptr) return;
  const int row = SelectedRow(*forumsList_);
  const ForumListChange change = gabbleton::DeleteForum(server_->settings, row);
  if (change == ForumListChange::Deleted) {
    // Removing the selected entry lets the list select a neighbour; that is
    // no click, so the template names keep showing the forum clicked last.
    const QSignalBlocker block(forumsList_);
    delete forumsList_->takeItem(row);
    // Nothing stays selected, so a second press deletes nothing by surprise.
    forumsList_->clearSelection();
    forumsList_->setCurrentItem(nullptr);
  }
  ShowNotice(change);
}

void MainForm::ShowNotice(ForumListChange change) {
  const OperatorNotice notice = NoticeFor(change);
  if (notice.text != nullptr) ShowMessage(notice.text, notice.icon, notice.title);
}

void MainForm::ShowTemplateNames() {
  const int row = SelectedRow(*forumsList_);
  if (row < 0) return;
  headerLabel_->setText(FromCore("HEAD" + PlainText(row) + ".HTM"));
  footerLabel_->setText(FromCore("FOOT" + PlainText(row) + ".HTM"));
}

// At every change of tab the Forum Detail list is copied afresh from the
// forum list, with nothing selected and so no activity shown.
void MainForm::RefreshForumDetail() {
  if (server_ == nullptr) return;
  {
    const QSignalBlocker block(postForumsList_);
    postForumsList_->clear();
    for (const std::string& name : server_->settings.ForumsList) {
      postForumsList_->addItem(FromCore(name));
    }
    postForumsList_->setCurrentItem(nullptr);
  }
  ShowForumActivity();
}

// A snapshot of the selected forum's messages, newest first, and of its
// participants.
void MainForm::ShowForumActivity() {
  activityBox_->clear();
  activityNumbers_.clear();
  participantsList_->clear();
  const int row = SelectedRow(*postForumsList_);
  if (row < 0) return;
  RunCommand([&] {
    activityBox_->setPlainText(ActivityView(ForumActivityText(*server_, row)));
    // Which message each line shows, for Delete Message: a message's text
    // may run over several lines.
    if (static_cast<std::size_t>(row) < server_->state.ForumMessages.size()) {
      const ForumMessageList& messages = server_->state.ForumMessages[static_cast<std::size_t>(row)];
      for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->Removed) continue;
        const QString view = ActivityView(it->Display + " - " + it->Text);
        activityNumbers_.insert(activityNumbers_.end(), view.count(QLatin1Char('\n')) + 1, it->Number);
      }
    }
    ShowParticipants(row);
  });
}

void MainForm::ShowParticipants(int forum) {
  if (forum < 0 || static_cast<std::size_t>(forum) >= server_->state.ForumParticipants.size()) return;
  const ForumRegistry& registry = server_->state.ForumParticipants[static_cast<std::size_t>(forum)];
  for (std::size_t slot = 1; slot < registry.Slots.size(); ++slot) {
    const Participant& p = registry.Slots[slot];
    if (p.NameText.empty()) continue;
    auto* item = new QListWidgetItem(FromCore(p.NameText + " " + p.SexAge), participantsList_);
    item->setData(Qt::UserRole, static_cast<int>(slot));
  }
}

// The message on the activity box's cursor line is taken out of the forum.
void MainForm::DeleteSelectedMessage() {
  const int row = SelectedRow(*postForumsList_);
  const int line = activityBox_->textCursor().blockNumber();
  if (row < 0 || line < 0 || static_cast<std::size_t>(line) >= activityNumbers_.size()) return;
  const std::int32_t number = activityNumbers_[static_cast<std::size_t>(line)];
  RunCommand([&] {
    if (DeleteForumMessage(*server_, row, number) == ModerationResult::Done) {
      LogInfo("window: message " + std::to_string(number) + " of forum " + std::to_string(row) +
              " deleted");
    }
  });
  ShowForumActivity();
}

void MainForm::KickSelectedParticipant() {
  const int row = SelectedRow(*postForumsList_);
  const int selected = SelectedRow(*participantsList_);
  if (row < 0 || selected < 0) return;
  const int slot = participantsList_->item(selected)->data(Qt::UserRole).toInt();
  RunCommand([&] {
    if (KickParticipant(*server_, row, slot) == ModerationResult::Done) {
      LogInfo("window: participant " + std::to_string(slot) + " of forum " + std::to_string(row) +
              " removed");
    }
  });
  ShowForumActivity();
}

void MainForm::PostAsAdministrator() {
  RunCommand([this] {
    // The history file's own notice comes once a minute; each refused post
    // is told here.
    if (!AdministratorPost(*server_, SelectedRow(*postForumsList_), ToCore(adminUserName_->text()),
                           ToCore(adminMessage_->text()))) {
      ShowMessage(HistoryRefusalText, MessageIcon::Exclamation, "Gabbleton");
    }
  });
}

void MainForm::RestartServer() {
  RunCommand([this] {
    InitializeServer(*server_);
    ShowSettings();
    LogInfo("window: server restarted");
  });
}

void MainForm::SaveSettings() {
  RunCommand([this] {
    SettingsOnFile unrecorded;
    if (SaveRunningSettings(*server_, onFile_ != nullptr ? *onFile_ : unrecorded, *this)) {
      LogInfo(std::string("window: settings saved to ") + SettingsFileName);
    }
  });
}

void MainForm::closeEvent(QCloseEvent* event) {
  event->accept();
  emit exitRequested();
}

void MainForm::Beep() { beepSound_(); }

void MainForm::SetLight(std::uint32_t rgb) { light_->SetColor(rgb); }

// Modal to the window but never blocking: the server keeps running while
// the box is shown.
void MainForm::ShowMessage(const std::string& text, MessageIcon icon, const std::string& title) {
  auto* box = new QMessageBox(BoxIcon(icon), FromCore(title), FromCore(text), QMessageBox::Ok, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

bool MainForm::ShutdownTicked() { return shutdown_->isChecked(); }

void MainForm::SetShutdown(bool on) { shutdown_->setChecked(on); }

void MainForm::SettingsChanged() {
  ShowSettings();
  RefreshForumDetail();
}

void MainForm::StoresChanged() { ShowForumActivity(); }

void MainForm::SetCaption(const std::string& caption) { setWindowTitle(FromCore(caption)); }

void MainForm::SetServerUpLabel(const std::string& text) { serverUpLabel_->setText(FromCore(text)); }

void MainForm::ShowStatistics(const StatisticsDisplay& display) {
  for (std::size_t i = 0; i < statisticsLabels_.size(); ++i) {
    statisticsLabels_[i]->setText(FromCore(display.*StatisticsTexts[i].text));
  }
}

}  // namespace gabbleton
