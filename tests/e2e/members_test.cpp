// Members and moderators from outside: the real binary in conversation
// mode, `gabbleton ctl member ...` with the password on standard input, and
// the entry and the room as a browser posts them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/raw_clients.h"

namespace gabbleton::e2e {
namespace {

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ServerOptions MemberOptions(bool history) {
  ServerOptions options;
  options.forums = "Forum#001=Chess\r\n";
  // These tests post faster than people do.
  options.settings = std::string("Conversation=1\r\nFloodLimit=0\r\n") +
                     (history ? "HistoryFile=history.db\r\n" : "");
  return options;
}

// `gabbleton ctl member ARGS` with `input` on its standard input.
CtlRun MemberCtl(const ServerProcess& server, const std::vector<std::string>& args,
                 const std::string& input) {
  const std::filesystem::path in = server.dir() / "ctl-in.txt";
  {
    std::ofstream file(in, std::ios::binary);
    file << input;
  }
  const std::filesystem::path out = server.dir() / "ctl-member-out.txt";
  std::vector<std::string> all = {"-c", "exec \"$0\" ctl member \"$@\" < ctl-in.txt", GABBLETON_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  CtlRun run;
  run.status = WaitForProgram(StartProgram("/bin/sh", server.dir(), server.uid(), all, out, out),
                              std::chrono::seconds(20));
  run.out = FileText(out);
  std::filesystem::remove(in);
  return run;
}

// The form of a selection page that enters forum `forum`, sent with the
// password (none: the field left out).
std::string EntryBody(const std::string& selection, int forum, const std::string& password) {
  const auto field = selection.find("name=\"Forum_ID\" value=\"" + std::to_string(forum) + "\"");
  if (field == std::string::npos) return "";
  const std::string form = selection.substr(selection.rfind("<form", field),
                                            selection.find("</form>", field) - selection.rfind("<form", field));
  static const std::regex hidden("<input type=\"hidden\" name=\"([^\"]*)\" value=\"([^\"]*)\">");
  std::string body;
  for (std::sregex_iterator it(form.begin(), form.end(), hidden), end; it != end; ++it) {
    if (!body.empty()) body.push_back('&');
    body.append((*it)[1].str()).append("=").append(UrlEncode(HtmlUnescape((*it)[2].str())));
  }
  if (!password.empty()) body.append("&Password=").append(UrlEncode(password));
  return body;
}

// Through the login form and the selection page into the first forum.
std::string EnterForum(int port, const std::string& name, const std::string& password,
                       const std::string& source = "") {
  const std::string selection = BodyOf(
      Ask(port, PostRequest("/UserLogin.X", "UserName=" + UrlEncode(name) + "&Sex=F&Age=30"), source));
  return Ask(port, PostRequest("/Forum.X", EntryBody(selection, 0, password)), source);
}

std::string FieldValue(const std::string& page, const std::string& name) {
  const std::regex field("<input type=\"hidden\" name=\"" + name + "\" value=\"([^\"]*)\">");
  std::smatch match;
  return std::regex_search(page, match, field) ? HtmlUnescape(match[1].str()) : std::string();
}

// A participant's page sending a line; the answer is its page from then on.
std::string Say(int port, std::string& page, const std::string& line) {
  static const std::vector<std::string> names = {"Forum_ID", "UserName", "LastRead", "User_ID", "IconURL",
                                                 "Private",  "Time",     "SexAge",   "Key",     "Page"};
  std::string body = "Message=" + UrlEncode(line);
  for (const std::string& name : names) body += "&" + name + "=" + UrlEncode(FieldValue(page, name));
  const std::string answer = Ask(port, PostRequest("/Forum.X", body));
  if (!FieldValue(answer, "Key").empty()) page = answer;
  return answer;
}

class MembersTest : public ::testing::TestWithParam<bool> {};

TEST_P(MembersTest, CtlAddsListsChangesAndRemovesMembersKeepingOnlyHashes) {
  const bool history = GetParam();
  ServerProcess server(MemberOptions(history));
  CtlRun run = MemberCtl(server, {"add", "Ann", "--moderator"}, "open sesame\n");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(Contains(run.out, "moderator Ann added")) << run.out;
  ASSERT_EQ(MemberCtl(server, {"add", "Bo"}, "bo's word\n").status, 0);

  struct Refused {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string says;
  } refusals[] = {
      {{"add", "Cy"}, "\n", 1, "an empty password is refused"},
      {{"add", "Cy"}, "", 1, "no password on standard input"},
      {{"add", "ANN"}, "other\n", 1, "is a member already"},
      {{"passwd", "Nobody"}, "x\n", 1, "no member is named"},
      {{"remove", "Nobody"}, "", 1, "no member is named"},
      {{"add", "Cy", "--admin"}, "x\n", 2, "member add takes NAME [--moderator]"},
  };
  for (const Refused& r : refusals) {
    run = MemberCtl(server, r.args, r.input);
    EXPECT_EQ(run.status, r.status) << r.args[0] << " " << r.args[1] << ": " << run.out;
    EXPECT_TRUE(Contains(run.out, r.says)) << run.out;
  }

  run = MemberCtl(server, {"list"}, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "Ann (moderator)\nBo\n");
  run = RunCtl(server, {"--json", "member", "list"});
  EXPECT_EQ(run.out, "{\"members\":[{\"name\":\"Ann\",\"moderator\":true},{\"name\":\"Bo\",\"moderator\":false}]}\n");

  // Kept in the history file when there is one, else in the settings file;
  // as Argon2id hashes only.
  const std::string settings = FileText(server.dir() / "Gabbleton.INI");
  // The history file's newest pages may still be in its write-ahead log.
  const std::string kept =
      history ? FileText(server.dir() / "history.db") + FileText(server.dir() / "history.db-wal") : settings;
  EXPECT_TRUE(Contains(kept, "$argon2id$")) << history;
  EXPECT_FALSE(Contains(kept, "open sesame"));
  EXPECT_EQ(Contains(settings, "[Members]"), !history) << settings;
  if (!history) {
    EXPECT_TRUE(Contains(settings, "Member=Ann:moderator:$argon2id$")) << settings;
  }
  // The daemon log names the acts, never a hash or a password.
  const std::string log = server.Stderr();
  EXPECT_TRUE(Contains(log, "ctl member add by")) << log;
  EXPECT_FALSE(Contains(log, "$argon2id$")) << log;
  EXPECT_FALSE(Contains(log, "open sesame"));

  ASSERT_EQ(MemberCtl(server, {"passwd", "ann"}, "new sesame\n").status, 0);
  ASSERT_EQ(MemberCtl(server, {"remove", "BO"}, "").status, 0);
  EXPECT_EQ(MemberCtl(server, {"list"}, "").out, "Ann (moderator)\n");
  // A save keeps the members the file holds.
  ASSERT_EQ(RunCtl(server, {"save"}).status, 0);
  EXPECT_EQ(MemberCtl(server, {"list"}, "").out, "Ann (moderator)\n");

  // The history file keeps its members over a restart. (The harness writes
  // a fresh settings file at each start, so the other case cannot be seen so.)
  if (history) {
    server.Restart(MemberOptions(history));
    EXPECT_EQ(MemberCtl(server, {"list"}, "").out, "Ann (moderator)\n");
  }
}

INSTANTIATE_TEST_SUITE_P(KeptInBoth, MembersTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "HistoryFile" : "SettingsFile"; });

// The entry and the room need the runtime to lend its loop to the password
// checks (UsePasswordChecks at start, StopPasswordChecks at stop, in
// src/ui/runtime.cpp): until it does, every member is told to try later.
// These two tests pass with it and are enabled together with it.
TEST(MemberEntryTest, OnlyThePasswordEntersAMembersNameAndTriesAreLimited) {
  ServerProcess server(MemberOptions(true));
  const int port = server.port();
  ASSERT_EQ(MemberCtl(server, {"add", "Ann"}, "open sesame\n").status, 0);

  // The selection page asks a member's name for its password, and no other.
  const std::string selection =
      BodyOf(Ask(port, PostRequest("/UserLogin.X", "UserName=ann&Sex=F&Age=30")));
  EXPECT_TRUE(Contains(selection, "type=\"password\"")) << selection;
  EXPECT_TRUE(Contains(selection, "autocomplete=\"current-password\""));
  EXPECT_FALSE(Contains(BodyOf(Ask(port, PostRequest("/UserLogin.X", "UserName=Cy&Sex=F&Age=30"))),
                        "type=\"password\""));

  const std::string before = RunCtl(server, {"messages", "0"}).out;
  struct Case {
    std::string name;
    std::string password;
    std::string says;
  } refused[] = {
      {"Ann", "", "is a member's name"},
      {"ANN", "", "is a member's name"},                // folded alike
      {"\xEF\xBC\xA1nn", "", "is a member's name"},     // fullwidth A
      {"Ann", "open sesame?", "Wrong password"},
  };
  for (const Case& c : refused) {
    const std::string answer = EnterForum(port, c.name, c.password, "127.0.0.21");
    EXPECT_TRUE(Contains(answer, c.says)) << c.name << "\n" << answer;
    EXPECT_TRUE(FieldValue(answer, "Key").empty());
    EXPECT_FALSE(Contains(answer, "open sesame"));
  }
  EXPECT_EQ(RunCtl(server, {"messages", "0"}).out, before);  // nothing stored

  // Five tries a minute per network: four wrong ones here, the fifth
  // counted, the sixth told when to try again; another network is not held.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(Contains(EnterForum(port, "Ann", "nope", "127.0.0.22"), "Wrong password"));
  }
  EXPECT_TRUE(Contains(EnterForum(port, "Ann", "nope", "127.0.0.22"), "Wrong password"));
  const std::string sixth = EnterForum(port, "Ann", "open sesame", "127.0.0.22");
  EXPECT_TRUE(Contains(sixth, "Too many password tries")) << sixth;
  EXPECT_TRUE(std::regex_search(sixth, std::regex("try again in [0-9]+ seconds?")));

  const std::string page = EnterForum(port, "Ann", "open sesame", "127.0.0.23");
  EXPECT_FALSE(FieldValue(page, "Key").empty()) << page;
  EXPECT_FALSE(Contains(page, "open sesame"));
  EXPECT_TRUE(Contains(RunCtl(server, {"participants", "0"}).out, "127.0.0.23")) << RunCtl(server, {"participants", "0"}).out;
  // A guest under any other name enters as ever.
  EXPECT_FALSE(FieldValue(EnterForum(port, "Annie", ""), "Key").empty());

  // A new password holds, the old one no more (Ann, in slot 1, gone first).
  ASSERT_EQ(RunCtl(server, {"kick", "0", "1"}).status, 0);
  ASSERT_EQ(MemberCtl(server, {"passwd", "ann"}, "new sesame\n").status, 0);
  EXPECT_TRUE(Contains(EnterForum(port, "Ann", "open sesame", "127.0.0.24"), "Wrong password"));
  EXPECT_FALSE(FieldValue(EnterForum(port, "Ann", "new sesame", "127.0.0.24"), "Key").empty());
}

TEST(ModeratorTest, AModeratorKicksAndDeletesInTheRoomAndAGuestCannot) {
  ServerProcess server(MemberOptions(true));
  const int port = server.port();
  ASSERT_EQ(MemberCtl(server, {"add", "Mo", "--moderator"}, "mod pass\n").status, 0);
  std::string mo = EnterForum(port, "Mo", "mod pass");
  ASSERT_FALSE(FieldValue(mo, "Key").empty()) << mo;
  std::string cy = EnterForum(port, "Cy", "");
  ASSERT_FALSE(FieldValue(cy, "Key").empty()) << cy;
  Say(port, cy, "buy cheap pills");
  const std::string messages = RunCtl(server, {"messages", "0"}).out;
  std::smatch spam;
  ASSERT_TRUE(std::regex_search(messages, spam, std::regex("\\[([0-9]+)\\][^\\n]*: buy cheap pills")))
      << messages;
  const std::string number = spam[1].str();

  // Only the moderator's page numbers the rows; everyone sees who is one.
  const std::string numbered = "<span class=\"gb-number\">#" + number + "</span>";
  EXPECT_TRUE(Contains(BodyOf(Say(port, mo, "")), numbered)) << mo;
  EXPECT_FALSE(Contains(cy, "gb-number")) << cy;
  EXPECT_TRUE(std::regex_search(cy, std::regex("<li id=\"m[0-9]+\" class=\"gb-row gb-said gb-member gb-moderator\">"
                                               "<time[^\n]*<b class=\"gb-name\">Mo</b>")))
      << cy;
  EXPECT_TRUE(Contains(cy, "class=\"gb-person gb-member gb-moderator\" data-person=\"1\"><b class=\"gb-name\">Mo</b>"))
      << cy;
  EXPECT_TRUE(Contains(cy, "class=\"gb-person\" data-person=\"2\"><b class=\"gb-name\">Cy</b>")) << cy;
  EXPECT_TRUE(std::regex_search(cy, std::regex("<li id=\"m[0-9]+\" class=\"gb-row gb-said\"><time[^\n]*"
                                               "<b class=\"gb-name\">Cy</b>")))
      << cy;
  static const std::regex address("data-stream=\"(Listen\\.X\\?[^\"]*)\"");
  std::smatch stream;
  ASSERT_TRUE(std::regex_search(cy, stream, address)) << cy;
  StreamReader watcher(port, "GET /" + HtmlUnescape(stream[1].str()) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(watcher.WaitFor("<ol class=\"gb-live\"", std::chrono::seconds(5))) << watcher.bytes();

  const std::string before = RunCtl(server, {"messages", "0"}).out;
  for (const std::string& line : {std::string("/kick Mo"), "/delete " + number}) {
    EXPECT_TRUE(Contains(Say(port, cy, line), "Only a moderator")) << line;
  }
  EXPECT_EQ(RunCtl(server, {"messages", "0"}).out, before);

  Say(port, mo, "/delete " + number);
  const std::string after = RunCtl(server, {"messages", "0"}).out;
  EXPECT_FALSE(Contains(after, "buy cheap pills")) << after;
  EXPECT_TRUE(Contains(after, "removed a message")) << after;
  EXPECT_FALSE(Contains(RunCtl(server, {"history", "0"}).out, "buy cheap pills"));
  // The open page loses the row at once.
  EXPECT_TRUE(watcher.WaitFor("data-removes=\"m" + number + "\" hidden><style>#m" + number + "{display:none}",
                              std::chrono::seconds(5)))
      << watcher.bytes();

  Say(port, mo, "/kick Cy");
  EXPECT_TRUE(Contains(RunCtl(server, {"messages", "0"}).out, "removed Cy"));
  EXPECT_FALSE(Contains(RunCtl(server, {"participants", "0"}).out, "Cy"));
  EXPECT_TRUE(Contains(Say(port, cy, "still here?"), "Session ended"));

  EXPECT_TRUE(server.WaitForStderr("moderator Mo removed message " + number, std::chrono::seconds(5)))
      << server.Stderr();
  EXPECT_TRUE(server.WaitForStderr("moderator Mo removed Cy", std::chrono::seconds(5)));
}

}  // namespace
}  // namespace gabbleton::e2e
