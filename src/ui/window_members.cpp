/*
 * Changes to the members run in two stages. A dialog collects the input, then its accepted signal
 * leads to checks against the stored members, to a worker thread for the hash, and back to the
 * window's thread, where the checks run again before the change is stored. Removal needs no hash
 * and finishes in one call. While `hashing_` is set, the window counts as busy and starts no other
 * change. List items carry the stored name's bytes, and these, not the visible label, identify a
 * member. `Attach` has to come first, since the button handlers do nothing without a server.
 */
#include "ui/window_members.h"

#include <sodium.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QThread>

#include <algorithm>
#include <optional>
#include <vector>

#include "common/daemon_log.h"
#include "conversation/members.h"
#include "conversation/names.h"
#include "forum/admission.h"
#include "server/server.h"
#include "ui/window_layout.h"

namespace gabbleton {

namespace {

// The size of every control on the tabs, so the dialog reads like them.
constexpr double DialogPointSize = 8.25;
// In characters; at most four bytes each, within what gabbleton ctl reads.
constexpr int PasswordTypingLimit = 1024;

// Each prefix ends in a colon and the reason follows in lower case, as in "No new password set:
// the two passwords differ."
constexpr const char* AddRefused = "No member added: ";
constexpr const char* PasswordRefused = "No new password set: ";
constexpr const char* RemoveRefused = "No member removed: ";

// Both boxes come from here so that they share one length limit; with different limits a long
// password would be cut in one box only and never match its repeat.
QLineEdit* PasswordBox(const char* name, QWidget* parent) {
  auto* box = new QLineEdit(parent);
  box->setObjectName(QString::fromLatin1(name));
  box->setEchoMode(QLineEdit::Password);
  box->setMaxLength(PasswordTypingLimit);
  return box;
}

// Overwrites a password's characters before the memory is given back.
void Wipe(QString& text) {
  if (!text.isEmpty()) {
    // The text has to be the last holder of its buffer: `data()` on a shared QString makes a copy
    // first, and the overwrite would land in that copy. The size counts UTF-16 units, so 10 units
    // mean 20 bytes.
    sodium_memzero(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
  }
  text.clear();
}
void Wipe(std::string& text) {
  // Overwriting comes before `clear()`, which sets the size to zero and would leave nothing to
  // overwrite.
  sodium_memzero(text.data(), text.size());
  text.clear();
}

// A password box's text taken out of it: setText, unlike clear, also drops
// the typing history the box keeps for undo.
QString TakeText(QLineEdit* box) {
  QString text = box->text();
  // Emptying the box also makes it give up its share of the text's buffer, which a later `Wipe` of
  // the returned text depends on.
  box->setText(QString());
  return text;
}

}  // namespace

// The dialog checks nothing itself: OK closes it whatever was typed, and the window judges the
// input from the accepted signal. After a refusal the operator has to open it again. With a member
// given, the name and moderator pointers stay null.
MemberDialog::MemberDialog(const QString& member, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("MemberDialog"));
  setWindowTitle(member.isEmpty() ? QStringLiteral("Add Member") : QStringLiteral("Change Password"));
  setFont(ArialFont(DialogPointSize));
  auto* form = new QFormLayout(this);
  if (member.isEmpty()) {
    name_ = new QLineEdit(this);
    name_->setObjectName(QStringLiteral("MemberName"));
    form->addRow(QStringLiteral("&Name:"), name_);
    moderator_ = new QCheckBox(QStringLiteral("&Moderator"), this);
    moderator_->setObjectName(QStringLiteral("MemberModerator"));
    form->addRow(QString(), moderator_);
  } else {
    auto* shown = new QLabel(member, this);
    shown->setObjectName(QStringLiteral("MemberShown"));
    // Without this the label would guess the format, and a name such as <b>x</b> would be drawn as
    // markup instead of as typed.
    shown->setTextFormat(Qt::PlainText);
    form->addRow(QStringLiteral("Member:"), shown);
  }
  password_ = PasswordBox("MemberPassword", this);
  form->addRow(QStringLiteral("&Password:"), password_);
  repeat_ = PasswordBox("MemberPasswordAgain", this);
  form->addRow(QStringLiteral("&Again:"), repeat_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->setObjectName(QStringLiteral("MemberButtons"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  form->addRow(buttons);
}

// One change waiting for its hash: the thread reads the password and writes
// the hash; the window reads them only once the thread has finished.
struct MembersWindow::Hashing {
  bool added = false;  // a new member, else a new password
  // A new member is filled in from the dialog; for a new password only `Name` is set at first, and
  // `KeepRefusal` supplies the rest from the stored member.
  KeptMember member;
  std::string password;
  // Still empty after the thread has finished when hashing failed.
  std::optional<std::string> hash;
};

MembersWindow::MembersWindow(QWidget* parent, OperatorPanel& panel) : QDialog(parent), panel_(panel) {
  setObjectName(QStringLiteral("MembersWindow"));
  // The layout has to be built before the lookups below, which find its controls by object name.
  // An unmatched name gives null, and the assertion that catches it is active in debug builds
  // only.
  BuildMembersLayout(*this);
  list_ = findChild<QListWidget*>(QStringLiteral("MembersList"));
  add_ = findChild<QPushButton*>(QStringLiteral("AddMemberButton"));
  password_ = findChild<QPushButton*>(QStringLiteral("MemberPasswordButton"));
  remove_ = findChild<QPushButton*>(QStringLiteral("RemoveMemberButton"));
  Q_ASSERT(list_ && add_ && password_ && remove_);
  // Enter in the list opens no dialog by surprise.
  for (QPushButton* button : {add_, password_, remove_}) button->setAutoDefault(false);
  connect(add_, &QPushButton::clicked, this, [this] { AskNewMember(); });
  connect(password_, &QPushButton::clicked, this, [this] { AskNewPassword(); });
  connect(remove_, &QPushButton::clicked, this, [this] { RemoveSelected(); });
}

void MembersWindow::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Qt already reports the window as visible during its show event, so the visibility check in
  // `ShowMembers` passes here.
  ShowMembers();
}

MembersWindow::~MembersWindow() {
  // A thread still set here means `HashDone` has not run. The thread works on the object
  // `hashing_` owns, which is freed after this body, so it has to end first. Its hash is then
  // dropped and no member changes. Restoring the cursor balances the override set when the hash
  // began.
  if (thread_ != nullptr) {
    thread_->wait();
    delete thread_;
    QApplication::restoreOverrideCursor();
  }
}

// Only the address is kept, so the server has to outlive its use by this window.
void MembersWindow::Attach(Server& server) { server_ = &server; }

// Read from the settings at each call, so a changed charset applies from the next conversion on.
// Before a server is attached, UTF-8 is assumed.
bool MembersWindow::Utf8Pages() const { return server_ == nullptr || IsUtf8Charset(server_->settings); }

// Names and passwords cross in the encoding of the pages, so that they are
// the bytes a visitor's browser posts at entry.
std::string MembersWindow::ToPages(const QString& text) const {
  // The same name gives different bytes by charset: é is the two bytes C3 A9 in UTF-8 and the
  // single byte E9 in Latin-1.
  QByteArray bytes = Utf8Pages() ? text.toUtf8() : text.toLatin1();
  std::string kept(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  // The text may be a password, so the intermediate bytes are overwritten here; the returned copy
  // is left to the caller.
  if (!bytes.isEmpty()) sodium_memzero(bytes.data(), static_cast<std::size_t>(bytes.size()));
  return kept;
}

// A page in Latin-1 carries nothing beyond it: such a character would be
// kept as '?', and a visitor's browser would post it as something else.
bool MembersWindow::Carried(const QString& text) const {
  // é (U+00E9) passes and the euro sign (U+20AC) does not. Characters stored as surrogate pairs
  // fail too, since both halves lie far above 0xFF. Empty text passes.
  return Utf8Pages() ||
         std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x100; });
}

QString MembersWindow::FromPages(const std::string& text) const {
  const auto size = static_cast<qsizetype>(text.size());
  // This is for display only: bytes that are not valid UTF-8 turn into replacement characters, so
  // the result cannot always be converted back to the stored name.
  return Utf8Pages() ? QString::fromUtf8(text.data(), size) : QString::fromLatin1(text.data(), size);
}

void MembersWindow::Refuse(const std::string& text) {
  panel_.ShowMessage(text, MessageIcon::Exclamation, "Gabbleton");
}

void MembersWindow::ShowMembers() {
  if (server_ == nullptr || !isVisible()) return;
  const QListWidgetItem* current = list_->currentItem();
  // The selection is remembered by name, since rows may shift when members come or go. A current
  // item can be unselected, hence the second test.
  const QByteArray selected = current != nullptr && current->isSelected()
                                  ? current->data(Qt::UserRole).toByteArray()
                                  : QByteArray();
  // Cleared before loading, so that a failed read leaves an empty list and not outdated members.
  list_->clear();
  std::string problem;
  const std::optional<std::vector<KeptMember>> members = LoadMembers(*server_, problem);
  if (!members) {
    if (problem != shownProblem_) {
      shownProblem_ = problem;
      Refuse("The members cannot be read: " + problem +
             ". Check the history file; the list shows them again once it can be read.");
    }
    return;
  }
  // A successful read forgets the last problem, so the same one is told again if it comes back
  // later.
  shownProblem_.clear();
  for (const KeptMember& member : *members) {
    auto* item = new QListWidgetItem(
        FromPages(member.Name) + (member.Moderator ? QStringLiteral(" (moderator)") : QString()), list_);
    // The label may end in " (moderator)" and has been decoded, so the exact stored bytes go along
    // as item data for every later lookup.
    const QByteArray name(member.Name.data(), static_cast<qsizetype>(member.Name.size()));
    item->setData(Qt::UserRole, name);
    if (name == selected) list_->setCurrentItem(item);
  }
}

// `act` completes the sentence shown when nothing is selected, as in "then Remove Member."
std::string MembersWindow::SelectedMember(const char* act) {
  const QList<QListWidgetItem*> selected = list_->selectedItems();
  if (selected.isEmpty()) {
    Refuse(std::string("No member is selected: click a member in the list, then ") + act + ".");
    return {};
  }
  return selected.front()->data(Qt::UserRole).toByteArray().toStdString();
}

void MembersWindow::AskNewMember() {
  if (server_ == nullptr || Busy()) return;
  auto* dialog = new MemberDialog(QString(), this);
  // Qt carries out this deletion later, from the event loop, so the accepted handler can still
  // read the dialog's boxes.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  connect(dialog, &QDialog::accepted, this, [this, dialog] { NewMemberGiven(*dialog); });
  // Cancelled, the passwords typed are dropped with their undo history.
  connect(dialog, &QDialog::rejected, dialog, [dialog] {
    TakeText(dialog->passwordBox());
    TakeText(dialog->repeatBox());
  });
  // `open()` returns at once and blocks only the parent window, so the event loop goes on running
  // while the operator types; the answer arrives through the signals connected above.
  dialog->open();
}

void MembersWindow::AskNewPassword() {
  if (server_ == nullptr || Busy()) return;
  const std::string name = SelectedMember("Change Password...");
  if (name.empty()) return;
  auto* dialog = new MemberDialog(FromPages(name), this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // The name is captured by value because the list may be refilled while the dialog is open;
  // `NewPasswordGiven` looks the member up again.
  connect(dialog, &QDialog::accepted, this, [this, dialog, name] { NewPasswordGiven(*dialog, name); });
  connect(dialog, &QDialog::rejected, dialog, [dialog] {
    TakeText(dialog->passwordBox());
    TakeText(dialog->repeatBox());
  });
  dialog->open();
}

bool MembersWindow::TakePassword(MemberDialog& dialog, std::string& password,
                                 const std::string& refused) {
  // Both boxes are emptied before anything is judged, so no outcome leaves a password in them.
  QString first = TakeText(dialog.passwordBox());
  QString again = TakeText(dialog.repeatBox());
  const bool same = first == again;
  const bool carried = Carried(first);
  // Text that Latin-1 cannot carry is never converted, since its characters would silently become
  // '?'. Both comparisons are settled by now, because the wipes below leave the two strings empty.
  password = same && carried ? ToPages(first) : std::string();
  Wipe(first);
  Wipe(again);
  if (same && !carried) {
    Refuse(refused +
           "the password has characters the pages' charset (Latin-1) cannot carry. "
           "Type another password.");
    return false;
  }
  if (!same) {
    Refuse(refused + "the two passwords differ. Type the same password twice.");
    return false;
  }
  // Two empty boxes are equal and pass the charset test, so they get as far as this check.
  if (password.empty()) {
    Refuse(refused + "an empty password is refused. Type a password.");
    return false;
  }
  return true;
}

// The name is checked first, then the stored members, and the password last. Each refusal before
// `TakePassword` has to empty the password boxes itself.
void MembersWindow::NewMemberGiven(MemberDialog& dialog) {
  auto hashing = std::make_unique<Hashing>();
  hashing->added = true;
  const QString typed = dialog.nameBox()->text();
  const std::string name = TrimmedName(ToPages(typed));
  std::string refusal = MemberNameRefusal(name, Utf8Pages());
  // By now `name` may hold '?' where a character was lost, which could pass as an ordinary name;
  // only the typed text still shows the loss.
  if (refusal.empty() && !Carried(typed)) {
    refusal = "the name has characters the pages' charset (Latin-1) cannot carry";
  }
  if (!refusal.empty()) {
    TakeText(dialog.passwordBox());
    TakeText(dialog.repeatBox());
    return Refuse(
        AddRefused + refusal +
        (name.empty() ? ". Type the name the member enters under." : ". Choose another name."));
  }
  // The hash stays empty until `HashDone` fills it in.
  hashing->member = {FoldedName(name), name, dialog.moderatorBox()->isChecked(), {}};
  if (const std::string refusal = KeepRefusal(*hashing); !refusal.empty()) {
    TakeText(dialog.passwordBox());
    TakeText(dialog.repeatBox());
    return Refuse(AddRefused + refusal);
  }
  // On failure the operator has already been told why, so returning is enough.
  if (!TakePassword(dialog, hashing->password, AddRefused)) return;
  HashThenKeep(std::move(hashing));
}

void MembersWindow::NewPasswordGiven(MemberDialog& dialog, const std::string& name) {
  auto hashing = std::make_unique<Hashing>();
  // `added` stays false, which makes `KeepRefusal` look for an existing member and take over its
  // folded name and role.
  hashing->member.Name = name;
  if (const std::string refusal = KeepRefusal(*hashing); !refusal.empty()) {
    TakeText(dialog.passwordBox());
    TakeText(dialog.repeatBox());
    return Refuse(PasswordRefused + refusal);
  }
  if (!TakePassword(dialog, hashing->password, PasswordRefused)) return;
  HashThenKeep(std::move(hashing));
}

// This does more than check: for a new password it replaces `hashing.member` with the stored
// member and an empty hash. Any hash therefore has to be set after the call. A server has to be
// attached, as it is used without a test.
std::string MembersWindow::KeepRefusal(Hashing& hashing) {
  std::string problem;
  const std::optional<std::vector<KeptMember>> members = LoadMembers(*server_, problem);
  if (!members) {
    return "the members cannot be read: " + problem + ". Check the history file, then try again.";
  }
  const std::optional<KeptMember> existing = MemberNamed(*members, hashing.member.Name);
  if (hashing.added && existing) {
    return AlreadyMemberText(*existing, hashing.member.Name) +
           ". Change Password... sets a new password for a member.";
  }
  if (!hashing.added) {
    if (!existing) {
      // The list is reloaded first because the returned text says that it already shows the
      // members as kept.
      ShowMembers();
      return "no member is named '" + hashing.member.Name +
             "' any more. The list now shows the members as kept.";
    }
    // The member as kept now, role and all; only the hash changes.
    hashing.member = {existing->Folded, existing->Name, existing->Moderator, {}};
  }
  return {};
}

// The hash is made on a thread of its own, the buttons wait meanwhile, and
// the change is kept once the window hears that it is done.
void MembersWindow::HashThenKeep(std::unique_ptr<Hashing> hashing) {
  // The window keeps ownership and the thread gets a plain pointer, so `hashing_` must not be
  // reset before the thread has finished.
  hashing_ = std::move(hashing);
  Hashing* work = hashing_.get();
  thread_ = QThread::create([work] {
    work->hash = HashPassword(work->password);
    Wipe(work->password);
  });
  thread_->setObjectName(QStringLiteral("MemberPasswordHash"));
  // Naming this window as the receiver makes the handler run on the window's thread, although the
  // signal comes from the worker. It is connected before the start so that a quick finish is not
  // missed.
  connect(thread_, &QThread::finished, this, [this] { HashDone(); });
  for (QPushButton* button : {add_, password_, remove_}) button->setEnabled(false);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  thread_->start();
}

void MembersWindow::HashDone() {
  // The finished signal is sent shortly before the thread really ends, and destroying a running
  // QThread is fatal. Clearing the pointer afterwards keeps the destructor from waiting and
  // restoring the cursor a second time.
  thread_->wait();
  thread_->deleteLater();
  thread_ = nullptr;
  QApplication::restoreOverrideCursor();
  for (QPushButton* button : {add_, password_, remove_}) button->setEnabled(true);
  // Moving the work out ends the busy state and frees it on every return below.
  std::unique_ptr<Hashing> hashing = std::move(hashing_);
  const char* refused = hashing->added ? AddRefused : PasswordRefused;
  if (!hashing->hash) {
    return Refuse(std::string(refused) +
                  "the password could not be hashed (out of memory?). Try again when memory is free.");
  }
  // If the member was removed while the hash was being made, this refuses and the removed member
  // is not brought back.
  if (const std::string refusal = KeepRefusal(*hashing); !refusal.empty()) {
    return Refuse(refused + refusal);
  }
  // Set only now, since `KeepRefusal` may just have rebuilt the member with an empty hash.
  hashing->member.Hash = *hashing->hash;
  if (const std::string why = KeepMember(*server_, hashing->member); !why.empty()) {
    return Refuse(refused + why +
                  ". Nothing was changed; check the file's disk and rights, then try again.");
  }
  const KeptMember& member = hashing->member;
  LogInfo("window: " + (hashing->added
                            ? (member.Moderator ? "moderator " : "member ") + member.Name + " added"
                            : "new password set for " + member.Name));
  ShowMembers();
  // The refresh brings back the earlier selection; this moves it to the member just changed. If
  // the window was closed meanwhile, the list was not refilled and a new member may not be found
  // in it.
  for (int row = 0; row < list_->count(); ++row) {
    if (list_->item(row)->data(Qt::UserRole).toByteArray().toStdString() == member.Name) {
      list_->setCurrentRow(row);
    }
  }
}

void MembersWindow::RemoveSelected() {
  if (server_ == nullptr || Busy()) return;
  const std::string name = SelectedMember("Remove Member");
  if (name.empty()) return;
  std::string problem;
  const std::optional<std::vector<KeptMember>> members = LoadMembers(*server_, problem);
  if (!members) {
    return Refuse(RemoveRefused + ("the members cannot be read: " + problem) +
                  ". Check the history file, then try again.");
  }
  // The list can be older than the stored members, so the name is looked up again before anything
  // is removed.
  const std::optional<KeptMember> member = MemberNamed(*members, name);
  if (!member) {
    ShowMembers();
    return Refuse(RemoveRefused + ("no member is named '" + name) +
                  "' any more. The list now shows the members as kept.");
  }
  if (const std::string why = ForgetMember(*server_, member->Name); !why.empty()) {
    return Refuse(RemoveRefused + why +
                  ". Nothing was changed; check the file's disk and rights, then try again.");
  }
  LogInfo("window: member " + member->Name + " removed");
  // The removed name matches no row any more, so nothing is selected afterwards and another click
  // on Remove Member does not take the next member.
  ShowMembers();
}

}  // namespace gabbleton
