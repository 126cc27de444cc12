// Deployment behind a reverse proxy, from outside: where the links of every
// page point (PublicURL), and whose address a visitor is shown and logged
// under (TrustedProxy and X-Forwarded-For). Other source addresses come from
// binding the client socket inside 127.0.0.0/8.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "e2e/harness.h"

namespace gabbleton::e2e {
namespace {

using std::chrono::milliseconds;

// One request from the given loopback source address; the answer up to the
// server's close (at most five seconds).
std::string ExchangeFrom(const std::string& source, int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
    close(fd);
    throw std::runtime_error("cannot connect from " + source);
  }
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[65536];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return answer;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every page that carries a link or form action, as one server gives it.
struct LinkPages {
  std::string pointer;     // GET of any other path
  std::string login;       // GET /Gabbleton/
  std::string selection;   // login post
  std::string forum;       // entering the Main Forum
  std::string nameNotice;  // login post without a name
  std::string lateNotice;  // chat post from a page older than the idle limit
};

LinkPages FetchLinkPages(const ServerProcess& server) {
  const int port = server.port();
  LinkPages pages;
  pages.pointer = BodyOf(Exchange(port, "GET /elsewhere HTTP/1.0\r\n\r\n"));
  pages.login = BodyOf(Exchange(port, "GET /Gabbleton/ HTTP/1.0\r\n\r\n"));
  pages.selection = BodyOf(Exchange(port, PostRequest("/UserLogin.X", "UserName=Ann&Sex=F&Age=30")));
  pages.forum = BodyOf(Exchange(port, PostRequest("/Forum.X", ChatBody("Ann", "0", "", "-1", "NEWUSER"))));
  pages.nameNotice = BodyOf(Exchange(port, PostRequest("/UserLogin.X", "UserName=+&Sex=F&Age=30")));
  pages.lateNotice =
      BodyOf(Exchange(port, PostRequest("/Forum.X", ChatBody("Ann", "2", "late", "1", NowTextAgo(121)))));
  return pages;
}

// The links of every page start with the expected bases: `base` for the
// login and selection forms, `forumBase` for the forum form, `noticeBase`
// for the pointer page and the two notices.
void ExpectLinks(const LinkPages& pages, const std::string& base, const std::string& forumBase,
                 const std::string& noticeBase) {
  EXPECT_EQ(pages.pointer, "Please use the <A HREF=\"" + noticeBase +
                               "/Gabbleton/\">Gabbleton Forum Selection form.</A>\r\n");
  EXPECT_NE(pages.login.find("<FORM METHOD=\"POST\" ACTION=\"" + base + "/UserLogin.X\">"),
            std::string::npos)
      << pages.login;
  // Both forums' forms post to the same place, and nothing else is a form.
  const std::regex action("ACTION=\"([^\"]*)\"");
  int actions = 0;
  for (auto it = std::sregex_iterator(pages.selection.begin(), pages.selection.end(), action);
       it != std::sregex_iterator(); ++it, ++actions) {
    EXPECT_EQ((*it)[1].str(), base + "/Forum.X");
  }
  EXPECT_EQ(actions, 2) << pages.selection;
  EXPECT_NE(pages.forum.find("<FORM METHOD=\"POST\" ACTION=\"" + forumBase + "/Forum.X\">\r\n"),
            std::string::npos)
      << pages.forum;
  EXPECT_EQ(pages.nameNotice,
            "<HR><FONT SIZE=+2>You MUST have User Name....<BR>Please use the <A HREF=\"" +
                noticeBase + "/Gabbleton/\">Forum Selection form to login again.</A></FONT>\r\n");
  EXPECT_EQ(pages.lateNotice,
            "<HR><FONT SIZE=+2>You have timed out...(Idle for more than 120 seconds.)<BR>"
            "Please use the <A HREF=\"" +
                noticeBase + "/Gabbleton/\">Forum Selection form to login again.</A></FONT>\r\n");
}

ServerOptions WithSettings(const std::string& settings) {
  ServerOptions options;
  options.forums = "Forum#001=Chess\r\n";
  options.settings = settings;
  return options;
}

TEST(PublicUrl, AbsentTheLinksNameTheServerAndPort) {
  ServerProcess server(WithSettings(""));
  const LinkPages pages = FetchLinkPages(server);
  const std::string port = std::to_string(server.port());
  // The pointer page and notices name the listener's own address.
  std::smatch match;
  ASSERT_TRUE(std::regex_search(pages.pointer, match, std::regex("HREF=\"http://([0-9.]+):")))
      << pages.pointer;
  ExpectLinks(pages, "http://127.0.0.1:" + port, "HTTP://127.0.0.1:" + port,
              "http://" + match[1].str() + ":" + port);
}

struct PublicUrlCase {
  std::string setting;
  std::string base;
};

class PublicUrlSet : public ::testing::TestWithParam<PublicUrlCase> {};

TEST_P(PublicUrlSet, ReplacesSchemeServerAndPortInEveryLink) {
  ServerProcess server(WithSettings("PublicURL=" + GetParam().setting + "\r\n"));
  const LinkPages pages = FetchLinkPages(server);
  const std::string& base = GetParam().base;
  ExpectLinks(pages, base, base, base);
  // No page names the server's own port any more.
  const std::string port = ":" + std::to_string(server.port());
  for (const std::string* page : {&pages.pointer, &pages.login, &pages.selection, &pages.forum,
                                  &pages.nameNotice, &pages.lateNotice}) {
    EXPECT_EQ(page->find(port), std::string::npos) << *page;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, PublicUrlSet,
    ::testing::Values(PublicUrlCase{"https://chat.example.org/", "https://chat.example.org"},
                      PublicUrlCase{"https://example.org:8443/chat/", "https://example.org:8443/chat"},
                      PublicUrlCase{"https://example.org/chat", "https://example.org/chat"},
                      PublicUrlCase{"/", ""},
                      PublicUrlCase{"/chat/", "/chat"}));

// Enters the Main Forum as `name` and posts one message, both from `source`
// with the given extra headers; gives the page that answers the post.
std::string EnterAndPost(const ServerProcess& server, const std::string& source,
                         const std::string& name, const std::string& userId,
                         const std::string& headers) {
  const std::string entered = BodyOf(ExchangeFrom(
      source, server.port(), PostRequest("/Forum.X", ChatBody(name, "0", "", "-1", "NEWUSER"), headers)));
  EXPECT_NE(entered.find("NAME=\"User_ID\" VALUE=\"" + userId + "\""), std::string::npos) << entered;
  const std::string lastRead = std::regex_replace(
      entered, std::regex("[\\s\\S]*NAME=\"LastRead\" VALUE=\"(\\d+)\"[\\s\\S]*"), "$1");
  return BodyOf(ExchangeFrom(
      source, server.port(),
      PostRequest("/Forum.X", ChatBody(name, lastRead, "hi+from+" + name, userId, NowTextAgo(0)),
                  headers)));
}

// Where a visitor appears: the message display, the participants table and
// both fields of the full log line.
void ExpectShownAs(const std::string& page, const std::string& log, const std::string& name,
                   const std::string& address) {
  EXPECT_NE(page.find("<STRONG>" + name + " (F/30)</STRONG><br><Font Size=-2>(" + address + ")</font>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<I>" + name + " [" + address + "]</I>"), std::string::npos) << page;
  EXPECT_NE(log.find("\",\"" + address + "\",\"" + address + "\",\" 0\",\"" + name + "\"\r\n"),
            std::string::npos)
      << log;
}

TEST(TrustedProxy, OnlyAListedPeerNamesTheVisitor) {
  ServerOptions options = WithSettings("TrustedProxy=10.9.9.9, 127.0.0.2\r\n");
  options.logSettings = "0";
  ServerProcess server(options);
  const std::string forwarded = "X-Forwarded-For: 198.51.100.1, 203.0.113.9\r\n";

  // An unlisted peer cannot choose the address others see.
  const std::string ann = EnterAndPost(server, "127.0.0.1", "Ann", "1", forwarded);
  // A listed proxy's last entry is the visitor (the one the proxy itself added).
  const std::string bob = EnterAndPost(server, "127.0.0.2", "Bob", "2", forwarded);
  // Without the header, or with one that holds no address, the proxy is the peer.
  const std::string cid = EnterAndPost(server, "127.0.0.2", "Cid", "3", "");
  const std::string dee =
      EnterAndPost(server, "127.0.0.2", "Dee", "4", "X-Forwarded-For: 1.2.3.4, <b>x</b>\r\n");
  // The header's name has any letter case, and of several lines the last counts.
  const std::string eve = EnterAndPost(server, "127.0.0.2", "Eve", "5",
                                       "x-forwarded-for: 192.0.2.1\r\nX-FORWARDED-FOR: 2001:db8::7\r\n");

  const std::string log = ReadFile(server.dir() / "GabbletonFull.LOG");
  ExpectShownAs(ann, log, "Ann", "127.0.0.1");
  ExpectShownAs(bob, log, "Bob", "203.0.113.9");
  ExpectShownAs(cid, log, "Cid", "127.0.0.2");
  ExpectShownAs(dee, log, "Dee", "127.0.0.2");
  ExpectShownAs(eve, log, "Eve", "2001:db8::7");
  EXPECT_EQ(log.find("198.51.100.1"), std::string::npos);
}

TEST(TrustedProxy, AbsentTheHeaderIsIgnored) {
  ServerOptions options = WithSettings("");
  options.logSettings = "0";
  ServerProcess server(options);
  const std::string page =
      EnterAndPost(server, "127.0.0.2", "Ann", "1", "X-Forwarded-For: 203.0.113.9\r\n");
  ExpectShownAs(page, ReadFile(server.dir() / "GabbletonFull.LOG"), "Ann", "127.0.0.2");
}

TEST(TrustedProxy, TheUsersLogNamesTheForwardedAddress) {
  ServerOptions options = WithSettings("TrustedProxy=127.0.0.2\r\n");
  options.idleLimit = "0";
  options.logSettings = "1";
  ServerProcess server(options);
  ExchangeFrom("127.0.0.2", server.port(),
               PostRequest("/Forum.X", ChatBody("Ann", "0", "", "-1", "NEWUSER"),
                           "X-Forwarded-For: 203.0.113.9\r\n"));
  // Within two ticks the participant has been idle for more than 0 seconds.
  std::string log;
  for (int i = 0; i < 60 && log.empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(250));
    log = ReadFile(server.dir() / "GabbletonUsers.LOG");
  }
  EXPECT_NE(log.find("\",\"LOGOFF\",\" 0\",\"Ann [203.0.113.9]\","), std::string::npos) << log;
}

}  // namespace
}  // namespace gabbleton::e2e
