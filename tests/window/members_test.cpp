// The Members window: members and moderators added through its dialog,
// listed, given a new password and removed, kept where gabbleton ctl keeps
// them (the history file, else the settings file), and every refusal told
// to the operator with nothing kept.
#include <unistd.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QAction>
#include <QTemporaryFile>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "conversation/members.h"
#include "conversation/names.h"
#include "history/history_store.h"
#include "ui/window_members.h"
#include "window_fixture.h"

namespace gabbleton::window_test {

namespace {

// A password is hashed in about a tenth of a second; this is the most a
// test waits for one.
constexpr int HashWaitMs = 20000;

// Where the members are kept: the two stores a server may have.
const char* const SettingsFileStore = "LogSettings=2\r\nConversation=1\r\n";
const char* const HistoryFileStore = "LogSettings=2\r\nConversation=1\r\nHistoryFile=history.db\r\n";

// What the daemon log writes on stderr while it lives, read back after.
class StderrCapture {
 public:
  StderrCapture() {
    if (!file_.open()) return;
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    if (saved_ >= 0) dup2(file_.handle(), STDERR_FILENO);
  }
  ~StderrCapture() { Restore(); }
  QByteArray Text() {
    Restore();
    file_.seek(0);
    return file_.readAll();
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  QTemporaryFile file_;
  int saved_ = -1;
};

// The server's history file with its member table refusing every write, as
// a full disk would: everything else goes to the real file.
class RefusingMembers : public HistoryStore, public MemberStore {
 public:
  explicit RefusingMembers(std::unique_ptr<HistoryStore> real)
      : real_(std::move(real)), members_(dynamic_cast<MemberStore*>(real_.get())) {}

  bool KeepMember(const KeptMember&) override {
    refused_ = true;
    return false;
  }
  bool ForgetMember(const std::string&) override {
    refused_ = true;
    return false;
  }
  std::vector<KeptMember> Members() override { return members_->Members(); }
  std::string Problem() const override {
    return refused_ ? "database or disk is full" : real_->Problem();
  }

  bool Keep(const std::string& forum, const StoredMessage& message) override {
    return real_->Keep(forum, message);
  }
  bool Erase(const std::string& forum, std::int32_t number) override { return real_->Erase(forum, number); }
  bool KeepBan(const std::string& address, bool banned) override { return real_->KeepBan(address, banned); }
  bool KeepParticipant(const KeptParticipant& participant) override {
    return real_->KeepParticipant(participant);
  }
  bool ForgetParticipant(const std::string& forum, int slot) override {
    return real_->ForgetParticipant(forum, slot);
  }
  bool KeepActivity(const std::vector<KeptParticipant>& participants) override {
    return real_->KeepActivity(participants);
  }
  std::int64_t Trim(const std::string& forum, std::int64_t limit, std::int64_t most) override {
    return real_->Trim(forum, limit, most);
  }
  void Checkpoint() override { real_->Checkpoint(); }
  bool Backup(const std::string& path) override { return real_->Backup(path); }
  std::vector<StoredMessage> Newest(const std::string& forum, int count) override {
    return real_->Newest(forum, count);
  }
  std::vector<StoredMessage> After(const std::string& forum, std::int32_t after) override {
    return real_->After(forum, after);
  }
  std::vector<KeptParticipant> Participants() override { return real_->Participants(); }
  std::vector<std::pair<std::string, bool>> Bans() override { return real_->Bans(); }
  std::vector<StoredMessage> Before(const std::string& forum, std::int32_t before, int count) override {
    return real_->Before(forum, before, count);
  }
  bool StillAtItsPath() override { return real_->StillAtItsPath(); }

 private:
  std::unique_ptr<HistoryStore> real_;
  MemberStore* members_;
  bool refused_ = false;
};

}  // namespace

class MembersTest : public WindowTestCase {
  Q_OBJECT

 private:
  std::unique_ptr<WindowFixture> window;
  QListWidget* list = nullptr;
  QPushButton* add = nullptr;

  bool Start(const char* settings) {
    window = std::make_unique<WindowFixture>();
    StartOptions options;
    options.settings = settings;
    if (!window->Start(options)) return false;
    list = window->Find<QListWidget>("MembersList");
    add = window->Find<QPushButton>("AddMemberButton");
    return list != nullptr && add != nullptr;
  }

  // As the operator opens it, from the File menu.
  void OpenMembersWindow() {
    window->Find<QAction>("MEMBERS")->trigger();
    QVERIFY(window->Find<MembersWindow>("MembersWindow")->isVisible());
  }

  std::vector<KeptMember> Kept() {
    std::string problem;
    const std::optional<std::vector<KeptMember>> members = LoadMembers(window->server(), problem);
    return members ? *members : std::vector<KeptMember>{};
  }

  QStringList Listed() const {
    QStringList rows;
    for (int i = 0; i < list->count(); ++i) rows << list->item(i)->text();
    return rows;
  }

  // A member kept straight through the core, as 'gabbleton ctl member add' keeps one.
  void KeepDirectly(const std::string& name, bool moderator, const std::string& password) {
    const std::optional<std::string> hash = HashPassword(password);
    QVERIFY(hash.has_value());
    QCOMPARE(KeepMember(window->server(), {FoldedName(name), name, moderator, *hash}), std::string());
  }

  // Clicks the button and gives the dialog it opened, nullptr for none.
  MemberDialog* OpenDialog(const char* button) {
    QTest::mouseClick(window->Find<QPushButton>(button), Qt::LeftButton);
    for (MemberDialog* dialog : window->form().findChildren<MemberDialog*>()) {
      if (dialog->isVisible()) return dialog;
    }
    return nullptr;
  }

  // Keys for ASCII; other characters come as a paste would bring them.
  static void Type(QLineEdit* box, const QString& text) {
    if (std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; })) {
      Retype(box, text);
      return;
    }
    box->setFocus();
    box->selectAll();
    box->insert(text);
  }

  // Types into the dialog as the operator would and presses OK.
  static void Answer(MemberDialog* dialog, const QString& name, bool moderator, const QString& password,
                     const QString& again) {
    if (dialog->nameBox() != nullptr) {
      Type(dialog->nameBox(), name);
      if (moderator) QTest::mouseClick(dialog->moderatorBox(), Qt::LeftButton);
    }
    Type(dialog->passwordBox(), password);
    Type(dialog->repeatBox(), again);
    // The passwords are hidden as typed.
    QCOMPARE(dialog->passwordBox()->echoMode(), QLineEdit::Password);
    QCOMPARE(dialog->repeatBox()->echoMode(), QLineEdit::Password);
    QPushButton* ok = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
    QTest::mouseClick(ok, Qt::LeftButton);
  }

  // Adds through the dialog and waits until the hash is made and kept.
  void AddThroughWindow(const QString& name, bool moderator, const QString& password) {
    MemberDialog* dialog = OpenDialog("AddMemberButton");
    QVERIFY(dialog != nullptr);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Add Member"));
    Answer(dialog, name, moderator, password, password);
    // The window goes on while the password is hashed; the buttons wait.
    QVERIFY(!add->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(add->isEnabled(), HashWaitMs);
  }

 private slots:
  void cleanup() {
    TakeMessageBoxes();
    window.reset();
  }

  void stores_data() {
    QTest::addColumn<QString>("settings");
    QTest::newRow("settings file") << QString::fromLatin1(SettingsFileStore);
    QTest::newRow("history file") << QString::fromLatin1(HistoryFileStore);
  }

  // A member and a moderator added in the window enter with their passwords
  // only; the log names them and never holds a password.
  void addMemberAndModerator_data() { stores_data(); }
  void addMemberAndModerator() {
    QFETCH(QString, settings);
    QVERIFY2(Start(qPrintable(settings)), qPrintable(window->error()));
    OpenMembersWindow();
    QCOMPARE(list->count(), 0);
    StderrCapture log;
    AddThroughWindow(QStringLiteral("  Ann "), false, QStringLiteral("open sesame"));
    AddThroughWindow(QStringLiteral("Bob"), true, QStringLiteral("b0b-s3cret"));
    const QByteArray logged = log.Text();
    QVERIFY(TakeMessageBoxes().empty());

    QCOMPARE(Listed(), (QStringList{"Ann", "Bob (moderator)"}));
    const std::vector<KeptMember> kept = Kept();
    QCOMPARE(kept.size(), std::size_t{2});
    QCOMPARE(kept[0].Name, std::string("Ann"));
    QVERIFY(!kept[0].Moderator);
    QVERIFY(VerifyPassword(kept[0].Hash, "open sesame"));
    QVERIFY(!VerifyPassword(kept[0].Hash, "b0b-s3cret"));
    QCOMPARE(kept[1].Name, std::string("Bob"));
    QVERIFY(kept[1].Moderator);
    QVERIFY(VerifyPassword(kept[1].Hash, "b0b-s3cret"));
    QVERIFY(!VerifyPassword(kept[1].Hash, "open sesame"));

    QVERIFY2(logged.contains("window: member Ann added"), logged.constData());
    QVERIFY2(logged.contains("window: moderator Bob added"), logged.constData());
    QVERIFY(!logged.contains("sesame"));
    QVERIFY(!logged.contains("s3cret"));
    QVERIFY(!logged.contains("$argon2id$"));
  }

  // A new password replaces the old one; the member stays a moderator.
  void changePassword_data() { stores_data(); }
  void changePassword() {
    QFETCH(QString, settings);
    QVERIFY2(Start(qPrintable(settings)), qPrintable(window->error()));
    KeepDirectly("Ann", false, "first");
    KeepDirectly("Cleo", true, "old one");
    OpenMembersWindow();
    QCOMPARE(Listed(), (QStringList{"Ann", "Cleo (moderator)"}));
    ClickRow(list, 1);
    MemberDialog* dialog = OpenDialog("MemberPasswordButton");
    QVERIFY(dialog != nullptr);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Change Password"));
    QVERIFY(dialog->nameBox() == nullptr);
    QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("MemberShown"))->text(), QStringLiteral("Cleo"));
    Answer(dialog, {}, false, QStringLiteral("new one"), QStringLiteral("new one"));
    QTRY_VERIFY_WITH_TIMEOUT(add->isEnabled(), HashWaitMs);
    QVERIFY(TakeMessageBoxes().empty());

    const std::vector<KeptMember> kept = Kept();
    QCOMPARE(kept.size(), std::size_t{2});
    QVERIFY(VerifyPassword(kept[1].Hash, "new one"));
    QVERIFY(!VerifyPassword(kept[1].Hash, "old one"));
    QVERIFY(kept[1].Moderator);
    QVERIFY(VerifyPassword(kept[0].Hash, "first"));
    QCOMPARE(Listed(), (QStringList{"Ann", "Cleo (moderator)"}));
  }

  void removeMember() {
    QVERIFY2(Start(HistoryFileStore), qPrintable(window->error()));
    KeepDirectly("Ann", false, "a");
    KeepDirectly("Bob", true, "b");
    OpenMembersWindow();
    ClickRow(list, 1);
    QTest::mouseClick(window->Find<QPushButton>("RemoveMemberButton"), Qt::LeftButton);
    QVERIFY(TakeMessageBoxes().empty());
    QCOMPARE(Listed(), QStringList{"Ann"});
    const std::vector<KeptMember> kept = Kept();
    QCOMPARE(kept.size(), std::size_t{1});
    QCOMPARE(kept[0].Name, std::string("Ann"));
    // With nothing selected the operator is told what to do.
    list->clearSelection();
    QTest::mouseClick(window->Find<QPushButton>("RemoveMemberButton"), Qt::LeftButton);
    const std::vector<ShownBox> boxes = TakeMessageBoxes();
    QCOMPARE(boxes.size(), std::size_t{1});
    QVERIFY2(boxes[0].text.contains(QStringLiteral("click a member in the list")),
             qPrintable(boxes[0].text));
    QCOMPARE(Kept().size(), std::size_t{1});
  }

  // A member added by the control socket shows when the window is opened.
  void listShowsMembersKeptElsewhere() {
    QVERIFY2(Start(SettingsFileStore), qPrintable(window->error()));
    OpenMembersWindow();
    QCOMPARE(list->count(), 0);
    KeepDirectly("Dora", true, "d");
    window->Find<MembersWindow>("MembersWindow")->close();
    OpenMembersWindow();
    QCOMPARE(Listed(), QStringList{"Dora (moderator)"});
  }

  // Each refusal keeps nothing, starts no hashing, and tells the operator
  // why and what to do.
  void refused_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("again");
    QTest::addColumn<QString>("why");
    QTest::addColumn<QString>("wayOn");
    QTest::newRow("passwords differ") << "Eve" << "one" << "two" << "the two passwords differ"
                                      << "Type the same password twice";
    QTest::newRow("empty password") << "Eve" << "" << "" << "an empty password is refused"
                                    << "Type a password";
    QTest::newRow("already a member") << "Ann" << "x" << "x" << "'Ann' is a member already"
                                      << "Change Password... sets a new password";
    QTest::newRow("reads the same") << QString::fromUtf8("\xEF\xBC\xA1nn") << "x" << "x"
                                    << "(a name that reads the same)" << "Change Password...";
    QTest::newRow("no name") << "   " << "x" << "x" << "a member needs a name"
                             << "Type the name the member enters under";
    QTest::newRow("direction override") << QString::fromUtf8("Ev\xE2\x80\xAE" "e") << "x" << "x"
                                        << "not a name a visitor can enter under"
                                        << "Choose another name";
    QTest::newRow("too long") << QString(101, QLatin1Char('n')) << "x" << "x"
                              << "a name of at most 100 bytes" << "Choose another name";
  }

  void refused() {
    QFETCH(QString, name);
    QFETCH(QString, password);
    QFETCH(QString, again);
    QFETCH(QString, why);
    QFETCH(QString, wayOn);
    QVERIFY2(Start(HistoryFileStore), qPrintable(window->error()));
    KeepDirectly("Ann", false, "ann's");
    OpenMembersWindow();
    MemberDialog* dialog = OpenDialog("AddMemberButton");
    QVERIFY(dialog != nullptr);
    Answer(dialog, name, false, password, again);
    QVERIFY(add->isEnabled());
    // Nothing typed survives in the dialog's password boxes.
    QVERIFY(dialog->passwordBox()->text().isEmpty() && dialog->repeatBox()->text().isEmpty());
    const std::vector<ShownBox> boxes = TakeMessageBoxes();
    QCOMPARE(boxes.size(), std::size_t{1});
    QVERIFY2(boxes[0].text.startsWith(QStringLiteral("No member added: ")), qPrintable(boxes[0].text));
    QVERIFY2(boxes[0].text.contains(why), qPrintable(boxes[0].text));
    QVERIFY2(boxes[0].text.contains(wayOn), qPrintable(boxes[0].text));
    QCOMPARE(boxes[0].icon, QMessageBox::Warning);
    const std::vector<KeptMember> kept = Kept();
    QCOMPARE(kept.size(), std::size_t{1});
    QVERIFY(VerifyPassword(kept[0].Hash, "ann's"));
    QCOMPARE(Listed(), QStringList{"Ann"});
  }

  // Pages in Latin-1: names and passwords are kept as the bytes a browser
  // posts on such a page, and what Latin-1 cannot carry is refused.
  void latin1Pages() {
    QVERIFY2(Start("LogSettings=2\r\nConversation=1\r\nCharset=ISO-8859-1\r\n"),
             qPrintable(window->error()));
    OpenMembersWindow();
    AddThroughWindow(QStringLiteral("Jos\u00e9"), false, QStringLiteral("caf\u00e9"));
    QVERIFY(TakeMessageBoxes().empty());
    QCOMPARE(Listed(), QStringList{QStringLiteral("Jos\u00e9")});
    std::vector<KeptMember> kept = Kept();
    QCOMPARE(kept.size(), std::size_t{1});
    QCOMPARE(kept[0].Name, std::string("Jos\xE9"));
    QVERIFY(VerifyPassword(kept[0].Hash, "caf\xE9"));
    QVERIFY(!VerifyPassword(kept[0].Hash, "caf\xC3\xA9"));

    const QString beyond[][2] = {{QStringLiteral("Zo\u20ac"), QStringLiteral("x")},
                                 {QStringLiteral("Zoe"), QStringLiteral("\u20ac5")}};
    for (const auto& [name, password] : beyond) {
      MemberDialog* dialog = OpenDialog("AddMemberButton");
      QVERIFY(dialog != nullptr);
      Answer(dialog, name, false, password, password);
      QVERIFY(add->isEnabled());
      const std::vector<ShownBox> boxes = TakeMessageBoxes();
      QCOMPARE(boxes.size(), std::size_t{1});
      QVERIFY2(boxes[0].text.contains(QStringLiteral("cannot carry")), qPrintable(boxes[0].text));
    }
    QCOMPARE(Kept().size(), std::size_t{1});
  }

  // The history file refusing the write: the operator is told, in words
  // and with the way on, and the list shows the members as they are.
  void historyFileRefuses() {
    QVERIFY2(Start(HistoryFileStore), qPrintable(window->error()));
    KeepDirectly("Ann", false, "ann's");
    Server& server = window->server();
    QVERIFY(dynamic_cast<MemberStore*>(server.history.get()) != nullptr);
    server.history = std::make_unique<RefusingMembers>(std::move(server.history));
    OpenMembersWindow();
    QCOMPARE(Listed(), QStringList{"Ann"});

    MemberDialog* dialog = OpenDialog("AddMemberButton");
    QVERIFY(dialog != nullptr);
    Answer(dialog, QStringLiteral("Fay"), false, QStringLiteral("f"), QStringLiteral("f"));
    QTRY_VERIFY_WITH_TIMEOUT(add->isEnabled(), HashWaitMs);
    std::vector<ShownBox> boxes = TakeMessageBoxes();
    QCOMPARE(boxes.size(), std::size_t{1});
    QCOMPARE(boxes[0].text, QStringLiteral("No member added: the history file refused it: database or "
                                           "disk is full. Nothing was changed; check the file's disk "
                                           "and rights, then try again."));

    ClickRow(list, 0);
    QTest::mouseClick(window->Find<QPushButton>("RemoveMemberButton"), Qt::LeftButton);
    boxes = TakeMessageBoxes();
    QCOMPARE(boxes.size(), std::size_t{1});
    QVERIFY2(boxes[0].text.startsWith(QStringLiteral("No member removed: the history file refused it")),
             qPrintable(boxes[0].text));
    QCOMPARE(Listed(), QStringList{"Ann"});
    QCOMPARE(Kept().size(), std::size_t{1});
  }
};

namespace {
const RegisterTest<MembersTest> registered;
}

}  // namespace gabbleton::window_test

#include "members_test.moc"
