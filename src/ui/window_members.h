// The Members window, opened from the File menu: conversation mode's
// members, as 'gabbleton ctl member' keeps them, listed, added, given a new
// password and removed by the operator. Passwords are hashed on a thread of their own, so neither the
// window nor the server's loop waits the tenth of a second it takes.
#pragma once

#include <QDialog>
#include <QObject>
#include <QString>

#include <memory>
#include <string>

class QCheckBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QShowEvent;
class QThread;

namespace gabbleton {

class OperatorPanel;
struct Server;

// What Add Member... and Change Password... ask: the name and whether a
// moderator (a new member only), and the password twice, hidden as typed.
class MemberDialog : public QDialog {
  Q_OBJECT

 public:
  // `member` empty: a new member, whose name is asked; otherwise the member
  // whose password changes, shown and not editable.
  MemberDialog(const QString& member, QWidget* parent);

  QLineEdit* nameBox() const { return name_; }            // nullptr for a new password
  QCheckBox* moderatorBox() const { return moderator_; }  // likewise
  QLineEdit* passwordBox() const { return password_; }
  QLineEdit* repeatBox() const { return repeat_; }

 private:
  QLineEdit* name_ = nullptr;
  QCheckBox* moderator_ = nullptr;
  QLineEdit* password_;
  QLineEdit* repeat_;
};

class MembersWindow : public QDialog {
  Q_OBJECT

 public:
  // A window of the operator window `parent`; failures are told through
  // the panel.
  MembersWindow(QWidget* parent, OperatorPanel& panel);
  // Waits for a password being hashed: the thread writes into this window.
  ~MembersWindow() override;

  void Attach(Server& server);
  // The members as kept now, the list's selection kept when it can be;
  // nothing is read while the window is closed.
  void ShowMembers();
  // A password is being hashed; the buttons wait until it is done.
  bool Busy() const { return hashing_ != nullptr; }

 private:
  struct Hashing;

  void AskNewMember();
  void AskNewPassword();
  void RemoveSelected();
  void NewMemberGiven(MemberDialog& dialog);
  void NewPasswordGiven(MemberDialog& dialog, const std::string& name);
  // The two password boxes read and emptied; the password in the pages'
  // encoding, or nothing (the operator told why) when it cannot be used.
  bool TakePassword(MemberDialog& dialog, std::string& password, const std::string& refused);
  void HashThenKeep(std::unique_ptr<Hashing> hashing);
  void HashDone();
  // Why the change cannot be made, empty when it can; checked before hashing
  // and again after, since a ctl command may have changed the members
  // meanwhile. A new password takes the member as kept now.
  std::string KeepRefusal(Hashing& hashing);
  // The name of the selected member as kept, empty (the operator told) for none.
  std::string SelectedMember(const char* act);
  void Refuse(const std::string& text);
  bool Utf8Pages() const;
  bool Carried(const QString& text) const;
  std::string ToPages(const QString& text) const;
  QString FromPages(const std::string& text) const;

  OperatorPanel& panel_;
  Server* server_ = nullptr;
  QListWidget* list_;
  QPushButton* add_;
  QPushButton* password_;
  QPushButton* remove_;
  std::string shownProblem_;  // told once, not at every refresh
  std::unique_ptr<Hashing> hashing_;
  QThread* thread_ = nullptr;

 protected:
  // Members change from the control socket too: the window shows them
  // afresh each time it is opened.
  void showEvent(QShowEvent* event) override;
};

}  // namespace gabbleton
