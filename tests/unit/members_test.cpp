// Members: the password hashes, the [Members] lines of the settings file,
// the members kept in the history file, and the table that limits password
// tries per network.
#include <gtest/gtest.h>
#include <uv.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>

#include "config/settings_check.h"
#include "config/settings_file.h"
#include "conversation/member_entry.h"
#include "conversation/members.h"
#include "conversation/typed_message.h"
#include "fakes.h"
#include "history/sqlite_history.h"
#include "scoped_directory.h"
#include "server_fixture.h"

namespace gabbleton::testing {
namespace {

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One hash for the tests that only need a sound one: each costs 64 MB and
// a tenth of a second.
const std::string& SampleHash() {
  static const std::string hash = HashPassword("correct horse").value();
  return hash;
}

TEST(MemberPasswordTest, TheHashVerifiesItsPasswordOnlyAndHoldsNoPassword) {
  const std::optional<std::string> hash = HashPassword("s3cret pass");
  ASSERT_TRUE(hash);
  EXPECT_TRUE(hash->starts_with("$argon2id$")) << *hash;
  EXPECT_EQ(hash->find("s3cret"), std::string::npos);
  EXPECT_TRUE(IsPasswordHash(*hash));
  EXPECT_TRUE(VerifyPassword(*hash, "s3cret pass"));
  for (const char* wrong : {"s3cret pas", "S3cret pass", "s3cret pass ", ""}) {
    EXPECT_FALSE(VerifyPassword(*hash, wrong)) << wrong;
  }
  // Salted: the same password never gives the same string twice.
  EXPECT_NE(HashPassword("s3cret pass").value(), *hash);
}

TEST(MemberPasswordTest, ADamagedOrForeignHashMatchesNoPassword) {
  const std::string& good = SampleHash();
  std::string flipped = good;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  const std::string cases[] = {
      "",
      good.substr(0, good.size() - 5),           // cut short
      flipped,                                   // one character changed
      "$argon2i" + good.substr(9),               // another algorithm's name
      "$2y$10$abcdefghijklmnopqrstuuPASSWORDHASHxxxxxxxxxxxxxxxxxxxx",  // bcrypt
      good + "\n",                               // a line break carried in
      "correct horse",                           // a password kept by mistake
  };
  for (const std::string& hash : cases) {
    EXPECT_FALSE(VerifyPassword(hash, "correct horse")) << hash;
  }
  EXPECT_TRUE(VerifyPassword(good, "correct horse"));
}

TEST(MembersSectionTest, LinesReadAsWritten) {
  const std::string& hash = SampleHash();
  struct Case {
    std::string line;
    bool read;
    std::string name;
    bool moderator;
  } cases[] = {
      {"Member=Ann:member:" + hash, true, "Ann", false},
      {"Member=Bob:moderator:" + hash, true, "Bob", true},
      {"  Member=Ann: the 2nd:member:" + hash, true, "Ann: the 2nd", false},  // a colon in the name
      {"Member= Zoë :moderator:" + hash, true, "Zoë", true},
      {"Member=Ann:admin:" + hash, false, "", false},        // no such role
      {"Member=Ann:member:", false, "", false},              // no hash
      {"Member=Ann:member:plain-password", false, "", false},
      {"Member=:member:" + hash, false, "", false},          // no name
      {"Member=Ann" + hash, false, "", false},
      {"Members=Ann:member:" + hash, false, "", false},
  };
  for (const Case& c : cases) {
    const std::optional<KeptMember> member = ReadMemberLine(c.line);
    ASSERT_EQ(member.has_value(), c.read) << c.line;
    if (!member) continue;
    EXPECT_EQ(member->Name, c.name);
    EXPECT_EQ(member->Moderator, c.moderator);
    EXPECT_EQ(member->Hash, hash);
    // Written back, it reads the same.
    const std::optional<KeptMember> again = ReadMemberLine(MemberLineText(*member));
    ASSERT_TRUE(again) << MemberLineText(*member);
    EXPECT_EQ(again->Name, member->Name);
    EXPECT_EQ(again->Moderator, member->Moderator);
    EXPECT_EQ(again->Folded, member->Folded);
  }
  // Names that fold alike are one member.
  EXPECT_EQ(ReadMemberLine("Member=ANN:member:" + hash)->Folded,
            ReadMemberLine("Member=ann:member:" + hash)->Folded);
}

TEST(MembersSectionTest, TheSectionIsReplacedAndTheRestOfTheFileKept) {
  const std::string& hash = SampleHash();
  const std::string text = "[Gabbleton]\r\nPortNumber=8001\r\n[Members]\r\nMember=Old:member:" + hash +
                           "\r\n[Forums]\r\nForum#001=Chat\r\n[Members]\r\nMember=old:moderator:" +
                           hash + "\r\n";
  // Two sections, one name folded alike twice: the later line holds.
  const std::vector<KeptMember> read = MembersOfSettingsText(text);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].Name, "old");
  EXPECT_TRUE(read[0].Moderator);

  const KeptMember ann{"ann", "Ann", false, hash};
  EXPECT_EQ(WithMembersSection(text, {ann}),
            "[Gabbleton]\r\nPortNumber=8001\r\n[Forums]\r\nForum#001=Chat\r\n[Members]\r\n"
            "Member=Ann:member:" + hash + "\r\n");
  EXPECT_EQ(WithMembersSection(text, {}), "[Gabbleton]\r\nPortNumber=8001\r\n[Forums]\r\nForum#001=Chat\r\n");
}

TEST(MembersSectionTest, SaveKeepsTheMembersAndTheCheckKnowsTheSection) {
  ScopedWorkingDirectory dir;
  FakePanel panel;
  const std::string& hash = SampleHash();
  ASSERT_TRUE(SaveMembersSection({{"ann", "Ann", true, hash}}, panel));
  ServerSettings settings;
  settings.MaxMessages = 25;
  settings.ForumsList = {"Main Forum", "Chat"};
  ASSERT_TRUE(SaveSettings(settings, panel));
  const std::string saved = FileText(SettingsFileName);
  EXPECT_NE(saved.find("[Forums]\r\nForum#001=Chat\r\n"), std::string::npos) << saved;
  EXPECT_TRUE(saved.ends_with("[Members]\r\nMember=Ann:moderator:" + hash + "\r\n")) << saved;
  ASSERT_EQ(MembersInSettingsFile().size(), 1u);
  for (const SettingsProblem& p : CheckSettingsText(saved)) ADD_FAILURE() << p.line << ": " << p.words;

  const std::string faulty = "[Gabbleton]\r\nMember=Ann:member:" + hash + "\r\n[Members]\r\nMember=Bob:boss:" +
                             hash + "\r\nMember=Cy:member:" + hash + "\r\nMember=CY:member:" + hash +
                             "\r\n[Member]\r\n";
  const std::vector<SettingsProblem> problems = CheckSettingsText(faulty);
  ASSERT_EQ(problems.size(), 4u);
  EXPECT_EQ(problems[0].line, 2);
  EXPECT_NE(problems[0].words.find("read only under [Members]"), std::string::npos) << problems[0].words;
  EXPECT_EQ(problems[1].line, 4);
  EXPECT_NE(problems[1].words.find("[Members] holds only"), std::string::npos) << problems[1].words;
  // The hash itself is never quoted in a problem line.
  EXPECT_EQ(problems[1].words.find(hash), std::string::npos);
  EXPECT_EQ(problems[2].line, 6);
  EXPECT_NE(problems[2].words.find("listed again"), std::string::npos) << problems[2].words;
  EXPECT_EQ(problems[3].line, 7);
  EXPECT_NE(problems[3].words.find("did you mean [Members]"), std::string::npos) << problems[3].words;
}

TEST(MembersHistoryTest, TheHistoryFileKeepsMembersByFoldedName) {
  ScopedWorkingDirectory dir;
  std::string report;
  std::unique_ptr<HistoryStore> history = OpenSqliteHistory("history.db", 1725354307, report);
  ASSERT_TRUE(history) << report;
  auto* store = dynamic_cast<MemberStore*>(history.get());
  ASSERT_NE(store, nullptr);
  const std::string& hash = SampleHash();
  ASSERT_TRUE(store->KeepMember({"ann", "Ann", false, hash}));
  ASSERT_TRUE(store->KeepMember({"bob", "Bob", true, hash}));
  ASSERT_TRUE(store->KeepMember({"ann", "ANN", true, "$argon2id$other"}));  // replaces Ann
  std::vector<KeptMember> members = store->Members();
  ASSERT_EQ(members.size(), 2u) << store->Problem();
  EXPECT_EQ(members[0].Name, "ANN");
  EXPECT_TRUE(members[0].Moderator);
  EXPECT_EQ(members[0].Hash, "$argon2id$other");
  EXPECT_EQ(members[1].Name, "Bob");
  ASSERT_TRUE(store->ForgetMember("ann"));
  history.reset();
  // Kept across an opening.
  history = OpenSqliteHistory("history.db", 1725354307, report);
  ASSERT_TRUE(history) << report;
  members = dynamic_cast<MemberStore*>(history.get())->Members();
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].Folded, "bob");
  EXPECT_EQ(members[0].Hash, hash);
}

TEST(EntryTriesTest, FiveTriesAMinutePerNetwork) {
  EntryTries tries;
  const DateTime start = 1725354307;
  struct Step {
    std::string network;
    DateTime at;
    std::int64_t wait;  // 0: counted
  } steps[] = {
      {"192.0.2.0", start, 0},       {"192.0.2.0", start + 1, 0},  {"192.0.2.0", start + 2, 0},
      {"192.0.2.0", start + 3, 0},   {"192.0.2.0", start + 10, 0},
      {"192.0.2.0", start + 11, 49},  // the 6th: the first try leaves the minute at +60
      {"198.51.100.0", start + 11, 0},  // another network is not held back
      {"192.0.2.0", start + 59, 1},
      {"192.0.2.0", start + 60, 0},   // the first try is a minute old
      {"192.0.2.0", start + 60, 1},  // five again: the oldest at +1
  };
  for (const Step& step : steps) {
    EXPECT_EQ(CountEntryTry(tries, step.network, step.at), step.wait)
        << step.network << " at +" << step.at - start;
  }
}

TEST(EntryTriesTest, TheTableForgetsQuietNetworksAsItGrows) {
  EntryTries tries;
  const DateTime start = 1725354307;
  for (int i = 0; i < 5000; ++i) CountEntryTry(tries, "net" + std::to_string(i), start);
  EXPECT_EQ(tries.ByNetwork.size(), 5000u);
  CountEntryTry(tries, "late", start + 61);
  EXPECT_EQ(tries.ByNetwork.size(), 1u);
}

TEST(RoomCommandTest, KickAndDeleteAreReadAsCommandsNeverAsText) {
  struct Case {
    std::string line;
    RoomCommand command;
    std::string target;
    std::int32_t number;
    bool incomplete;
  } cases[] = {
      {"/kick Cy", RoomCommand::Kick, "Cy", 0, false},
      {"  /KICK  Mary Ann ", RoomCommand::Kick, "Mary Ann", 0, false},  // the whole rest is the name
      {"/kick \"Mary Ann\" now", RoomCommand::Kick, "Mary Ann", 0, false},
      {"/kick", RoomCommand::Kick, "", 0, true},
      {"/delete 17", RoomCommand::Delete, "", 17, false},
      {"/delete", RoomCommand::Delete, "", 0, true},
      {"/delete seventeen", RoomCommand::Delete, "", 0, true},
      {"/delete 0", RoomCommand::Delete, "", 0, true},
      {"/delete 12345678901", RoomCommand::Delete, "", 0, true},  // beyond any number
      {"/kicks Cy", RoomCommand::None, "", 0, false},
      {"please /kick Cy", RoomCommand::None, "", 0, false},
  };
  for (const Case& c : cases) {
    const TypedMessage typed = ReadTypedMessage(c.line);
    EXPECT_EQ(typed.Command, c.command) << c.line;
    EXPECT_EQ(typed.Target, c.target) << c.line;
    EXPECT_EQ(typed.Number, c.number) << c.line;
    EXPECT_EQ(typed.Incomplete, c.incomplete) << c.line;
    if (c.command == RoomCommand::None) {
      EXPECT_EQ(typed.Text, c.line);
    }
  }
}

// Streams the test reads back: an entry waiting for its password is one.
class EntryStreams : public ListenerStreams {
 public:
  std::uint64_t Open(int, std::string head) override {
    written[++opened] = std::move(head);
    return opened;
  }
  void Write(std::uint64_t stream, std::string_view text) override {
    if (closed.count(stream) == 0) written[stream].append(text);
  }
  void Finish(std::uint64_t stream, std::string_view last) override {
    Write(stream, last);
    closed.insert(stream);
  }
  void Close(std::uint64_t stream) override { closed.insert(stream); }

  std::uint64_t opened = 0;
  std::map<std::uint64_t, std::string> written;
  std::set<std::uint64_t> closed;
};

std::string Encode(std::string_view text) {
  std::string encoded;
  for (const char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      encoded += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      encoded += hex;
    }
  }
  return encoded;
}

std::string HiddenValue(const std::string& page, const std::string& name) {
  const std::regex field("name=\"" + name + "\" value=\"([^\"]*)\"");
  std::smatch match;
  return std::regex_search(page, match, field) ? match[1].str() : std::string();
}

// The working directory comes first: the members live in its settings file.
struct InDirectory {
  ScopedWorkingDirectory dir;
};

class MemberEntryTest : public InDirectory, public ServerFixture {
 protected:
  MemberEntryTest() {
    server.settings.Conversation = "1";
    server.streams = &streams;
    uv_loop_init(&loop);
    FakePanel quiet;
    EXPECT_TRUE(SaveMembersSection({{"ann", "Ann", true, SampleHash()}, {"bo", "Bo", false, SampleHash()}},
                                   quiet));
    UsePasswordChecks(server, &loop);
  }
  ~MemberEntryTest() override {
    StopPasswordChecks(server);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
  }

  // An entry from the selection page; what its slot was sent at once.
  std::string Enter(const std::string& name, const std::string& password) {
    const std::string body = "Forum_ID=0&UserName=" + Encode(name) +
                             "&SexAge=F%2F30&LastRead=0&Message=&User_ID=-1&IconURL=&Private=&Time=NEWUSER" +
                             (password.empty() ? "" : "&Password=" + Encode(password));
    return Post(body);
  }
  std::string Post(const std::string& body) {
    const int slot = Connect();
    if (!from.empty()) sockets.addresses[slot] = from;
    server.state.RequestBuffer[slot] = "POST /Forum.X HTTP/1.0\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body;
    ProcessRequest(server, slot);
    return Sent(slot);
  }
  // Runs the loop until every check has been answered.
  void Checked() { uv_run(&loop, UV_RUN_DEFAULT); }

  // A participant's page sending a line; the page is the answer from then
  // on, as in a browser, when the answer is one.
  std::string Say(std::string& page, const std::string& name, const std::string& line) {
    const std::string answer =
        Post("Forum_ID=0&UserName=" + Encode(name) + "&LastRead=0&Message=" + Encode(line) +
             "&User_ID=" + HiddenValue(page, "User_ID") + "&Key=" + HiddenValue(page, "Key") +
             "&Page=" + HiddenValue(page, "Page") + "&IconURL=&Private=&Time=x&SexAge=F%2F30");
    if (!HiddenValue(answer, "Key").empty()) page = answer;
    return answer;
  }

  std::size_t Stored() const { return server.state.ForumMessages[0].size(); }
  const StoredMessage& Newest() const { return server.state.ForumMessages[0].back(); }

  EntryStreams streams;
  uv_loop_t loop{};
  std::string from;  // the visitors' address; empty: each slot's own
};

TEST_F(MemberEntryTest, AMembersNameEntersOnlyWithItsPasswordAndAGuestTakesNoFoldedVariant) {
  const std::size_t before = Stored();
  struct Case {
    std::string name;
    std::string password;
    std::string said;  // what the page says at once
  } refused[] = {
      {"Ann", "", "&quot;Ann&quot; is a member's name"},
      {"  ANN ", "", "&quot;Ann&quot; is a member's name"},  // folded and trimmed
      {"\xEF\xBC\xA1nn", "", "member's name"},                  // fullwidth A folds to a
  };
  for (const Case& c : refused) {
    const std::string answer = Enter(c.name, c.password);
    EXPECT_NE(answer.find(c.said), std::string::npos) << c.name << answer;
    EXPECT_EQ(HiddenValue(answer, "Key"), "") << c.name;
  }
  EXPECT_EQ(streams.opened, 0u);

  // A wrong password: nothing at once, the refusal once the check is done.
  EXPECT_EQ(Enter("ann", "horse correct"), "");
  ASSERT_EQ(streams.opened, 1u);
  Checked();
  EXPECT_NE(streams.written[1].find("Wrong password"), std::string::npos) << streams.written[1];
  EXPECT_TRUE(streams.closed.count(1));
  EXPECT_EQ(Stored(), before);
  EXPECT_EQ(server.state.ForumParticipants[0].Count, 0);

  // The right one enters, under the name as typed, with its own address.
  EXPECT_EQ(Enter("ann", "correct horse"), "");
  Checked();
  const std::string page = streams.written[2];
  EXPECT_TRUE(streams.closed.count(2));
  EXPECT_TRUE(page.starts_with("HTTP/1.")) << page.substr(0, 200);
  EXPECT_NE(HiddenValue(page, "Key"), "") << page;
  EXPECT_EQ(page.find("correct horse"), std::string::npos);
  ASSERT_EQ(Stored(), before + 1);
  EXPECT_EQ(Newest().Text, "...has entered the Forum");
  EXPECT_EQ(Newest().Display.find("10.0.0.0"), std::string::npos) << Newest().Display;
  const Participant& ann = server.state.ForumParticipants[0].Slots[1];
  EXPECT_EQ(ann.Name, "ann");
  EXPECT_TRUE(ann.Address.starts_with("10.0.0.") && ann.Address != "10.0.0.0") << ann.Address;

  // A guest under any other name enters at once, as before.
  const std::string guest = Enter("Annie", "");
  EXPECT_NE(HiddenValue(guest, "Key"), "") << guest;
}

TEST_F(MemberEntryTest, TriesAreLimitedPerNetworkAndChecksAtOnceBounded) {
  from = "192.0.2.7";
  // Two checks run at once; a third visitor is told the server is busy.
  EXPECT_EQ(Enter("Bo", "wrong 1"), "");
  EXPECT_EQ(Enter("Bo", "wrong 2"), "");
  EXPECT_NE(Enter("Bo", "wrong 3").find("busy"), std::string::npos);
  Checked();
  EXPECT_EQ(streams.closed.size(), 2u);
  // Five tries a minute from one network (the busy one counted too); the
  // 6th is told when to try again, and another network is not held back.
  EXPECT_EQ(Enter("Bo", "wrong 4"), "");
  EXPECT_EQ(Enter("Bo", "wrong 5"), "");
  Checked();
  clock.now += 20;
  const std::string sixth = Enter("Bo", "correct horse");
  EXPECT_NE(sixth.find("try again in 40 seconds"), std::string::npos) << sixth;
  EXPECT_EQ(streams.opened, 4u);
  from = "198.51.100.7";
  EXPECT_EQ(Enter("Bo", "wrong 6"), "");
  Checked();
  from = "192.0.2.7";
  clock.now += 40;
  EXPECT_EQ(Enter("Bo", "correct horse"), "");
  Checked();
  EXPECT_NE(HiddenValue(streams.written[6], "Key"), "");
}

TEST_F(MemberEntryTest, WithoutTheLoopMembersWaitAndGuestsEnter) {
  StopPasswordChecks(server);
  const std::string answer = Enter("Ann", "correct horse");
  EXPECT_NE(answer.find("Members cannot enter just now"), std::string::npos) << answer;
  EXPECT_EQ(streams.opened, 0u);
  EXPECT_NE(HiddenValue(Enter("Cy", ""), "Key"), "");
}

TEST_F(MemberEntryTest, AModeratorKicksAndDeletesAndOthersCannot) {
  EXPECT_EQ(Enter("Ann", "correct horse"), "");
  EXPECT_EQ(Enter("Bo", "correct horse"), "");
  Checked();
  std::string ann = streams.written[1];
  std::string bo = streams.written[2];
  std::string cy = Enter("Cy", "");
  // Rows and lists mark members and moderators by their session ids.
  // (The two checks end in either order, so Ann and Bo hold slot 1 or 2.)
  std::map<std::string, std::string> marks;
  for (const Participant& p : server.state.ForumParticipants[0].Slots) {
    if (!p.NameText.empty()) marks[p.Name] = MemberMarks(server, p.Id);
  }
  EXPECT_EQ(marks, (std::map<std::string, std::string>{
                       {"Ann", " gb-member gb-moderator"}, {"Bo", " gb-member"}, {"Cy", ""}}));
  Say(cy, "Cy", "buy cheap pills");
  const std::int32_t spam = Newest().Number;
  const std::size_t before = Stored();

  // A guest and a member who is no moderator: a notice, nothing stored.
  for (auto& [page, name] : {std::pair<std::string*, std::string>{&cy, "Cy"}, {&bo, "Bo"}}) {
    for (const std::string& line : {std::string("/kick Ann"), "/delete " + std::to_string(spam)}) {
      const std::string answer = Say(*page, name, line);
      EXPECT_NE(answer.find("Only a moderator"), std::string::npos) << name << line;
      EXPECT_EQ(Stored(), before);
    }
  }
  EXPECT_FALSE(server.state.ForumMessages[0][before - 1].Removed);

  // The moderator: the message goes, the room is told in one line.
  Say(ann, "Ann", "/delete " + std::to_string(spam));
  EXPECT_TRUE(server.state.ForumMessages[0][before - 1].Removed);
  ASSERT_EQ(Stored(), before + 1);
  EXPECT_EQ(Newest().Kind, MessageKind::Action);
  EXPECT_EQ(Newest().Text, "removed a message");
  EXPECT_NE(Say(ann, "Ann", "/delete 999").find("no message 999"), std::string::npos);

  Say(ann, "Ann", "/kick cy");
  EXPECT_EQ(Newest().Text, "removed Cy");
  EXPECT_TRUE(server.state.ForumParticipants[0].Slots[3].NameText.empty());
  // The kicked page learns its session ended.
  EXPECT_NE(Say(cy, "Cy", "hello?").find("Session ended"), std::string::npos);
  EXPECT_NE(Say(ann, "Ann", "/kick Nobody").find("No one named"), std::string::npos);
}

}  // namespace
}  // namespace gabbleton::testing
