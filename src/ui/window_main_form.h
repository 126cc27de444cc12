// The operator window: shows and edits the settings, manages the forum
// list, posts as administrator, shows the statistics and carries the menu
// commands. It calls the core; the core answers through OperatorPanel.
#pragma once

#include <QMainWindow>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/reload.h"
#include "control/commands.h"
#include "forum/forum_list.h"
#include "server/server.h"

class QAction;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QTabWidget;

namespace gabbleton {

class ActivityLight;
class MembersWindow;

class MainForm : public QMainWindow, public OperatorPanel, public ControlFrontEnd {
  Q_OBJECT

 public:
  explicit MainForm(QWidget* parent = nullptr);
  ~MainForm() override;

  // The server the operator's commands go to; set once, before start-up,
  // so that the settings controls edit its record from then on. `onFile`:
  // the record of the settings file that Save keeps (none: Save writes the
  // running settings as they are).
  void Attach(Server& server, SettingsOnFile* onFile = nullptr);
  // Shows the whole settings record; run after start-up has loaded it and
  // after a restart, which may reset the message limit.
  void ShowSettings();

  // Where the beep goes: the system's bell, unless a test listens instead.
  void SetBeepSound(std::function<void()> sound) { beepSound_ = std::move(sound); }

  // What the core shows to the operator.
  void Beep() override;
  void SetLight(std::uint32_t rgb) override;
  void ShowMessage(const std::string& text, MessageIcon icon, const std::string& title) override;
  bool ShutdownTicked() override;
  void SetCaption(const std::string& caption) override;
  void SetServerUpLabel(const std::string& text) override;
  void ShowStatistics(const StatisticsDisplay& display) override;

  // What the control socket's commands change, shown here too.
  void SetShutdown(bool on) override;
  void SettingsChanged() override;
  void StoresChanged() override;

 signals:
  // Exit, or a request to close the window: the program ends at once.
  void exitRequested();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  template <typename Control>
  Control* Find(const char* name) const;
  void ConnectCommands();
  template <typename Action>
  void RunCommand(Action action);

  void AddNewForum();
  void DeleteForum();
  void ShowNotice(ForumListChange change);
  void ShowTemplateNames();
  void RefreshForumDetail();
  void ShowForumActivity();
  void PostAsAdministrator();
  void ShowParticipants(int forum);
  void DeleteSelectedMessage();
  void KickSelectedParticipant();
  void RestartServer();
  void SaveSettings();

  Server* server_ = nullptr;
  SettingsOnFile* onFile_ = nullptr;
  QTabWidget* tabs_;
  QLineEdit* newForum_;
  QListWidget* forumsList_;
  QLabel* headerLabel_;
  QLabel* footerLabel_;
  QLabel* serverUpLabel_;
  QListWidget* postForumsList_;
  QPlainTextEdit* activityBox_;
  QListWidget* participantsList_;
  std::vector<std::int32_t> activityNumbers_;  // message number of each line of the activity box
  QLineEdit* adminUserName_;
  QLineEdit* adminMessage_;
  QAction* shutdown_;
  ActivityLight* light_;
  MembersWindow* members_;
  std::array<QLabel*, 12> statisticsLabels_;
  std::function<void()> beepSound_;
};

}  // namespace gabbleton
