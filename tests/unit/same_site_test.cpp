// Browsers defended in conversation mode: which POSTs come from the server's
// own site, what one from another site is told, and the header lines every
// conversation answer carries while classic answers stay as they were.
#include <gtest/gtest.h>

#include <string>

#include "conversation/same_site.h"
#include "server_fixture.h"

namespace gabbleton::testing {
namespace {

constexpr std::string_view DefenceLines =
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: same-origin\r\n"
    "Content-Security-Policy: frame-ancestors 'self'\r\n";

std::string PostWith(const std::string& headerLines, const std::string& body = "Forum_ID=0") {
  return "POST /Forum.X HTTP/1.0\r\n" + headerLines + "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct SiteCase {
  const char* what;
  std::string headers;    // header lines, each ended by CrLf
  std::string publicUrl;  // the PublicURL setting
  bool own;
};

TEST(FromOwnSite, OriginOrRefererAgainstHostAndPublicUrl) {
  const std::string host = "Host: chat.example:8080\r\n";
  const SiteCase cases[] = {
      {"neither header", host, "", true},
      {"neither header nor Host", "", "", true},
      {"Origin is the Host's", host + "Origin: http://chat.example:8080\r\n", "", true},
      {"Origin is the Host's over TLS", host + "Origin: https://chat.example:8080\r\n", "", true},
      {"letter case aside", host + "Origin: HTTP://Chat.EXAMPLE:8080\r\n", "", true},
      {"header names in any case", "host: chat.example:8080\r\norigin: http://chat.example:8080\r\n",
       "", true},
      {"another host", host + "Origin: http://evil.example\r\n", "", false},
      {"another port on the Host's host", host + "Origin: http://chat.example:8081\r\n", "", true},
      {"the Host's host on the default port", host + "Origin: http://chat.example\r\n", "", true},
      {"a host that only ends like the Host's", host + "Origin: http://evilchat.example:8080\r\n", "",
       false},
      {"a host that only begins like the Host's", host + "Origin: http://chat.example.evil:8080\r\n",
       "", false},
      {"Origin null", host + "Origin: null\r\n", "", false},
      {"no http(s) scheme", host + "Origin: ftp://chat.example:8080\r\n", "", false},
      {"not an address", host + "Origin: chat.example:8080\r\n", "", false},
      {"user part", host + "Origin: http://chat.example:8080@evil.example\r\n", "", false},
      {"a port that is none", host + "Origin: http://chat.example:80800\r\n", "", false},
      {"no Host to compare", "Origin: http://chat.example:8080\r\n", "", false},
      {"default port written out, Host without it",
       "Host: chat.example\r\nOrigin: http://chat.example:80\r\n", "", true},
      {"default TLS port left out, Host names it",
       "Host: chat.example:443\r\nOrigin: https://chat.example\r\n", "", true},
      {"default port left out, Host names the other scheme's",
       "Host: chat.example:443\r\nOrigin: http://chat.example\r\n", "", true},
      {"bare Host, Origin over TLS", "Host: chat.example\r\nOrigin: https://chat.example\r\n", "",
       true},
      {"IPv6 Host", "Host: [2001:DB8::1]:8080\r\nOrigin: http://[2001:db8::1]:8080\r\n", "", true},
      {"IPv6 on another port", "Host: [2001:db8::1]:8080\r\nOrigin: http://[2001:db8::1]\r\n", "",
       true},
      {"PublicURL's site behind a proxy",
       "Host: 127.0.0.1:8080\r\nOrigin: https://rooms.example.org\r\n",
       "https://Rooms.Example.org/chat/", true},
      {"PublicURL's default port written out", "Host: 127.0.0.1\r\nOrigin: https://rooms.example.org:443\r\n",
       "https://rooms.example.org", true},
      {"PublicURL's host under the other scheme",
       "Host: 127.0.0.1:8080\r\nOrigin: http://rooms.example.org\r\n", "https://rooms.example.org/",
       false},
      {"PublicURL's host on another port",
       "Host: 127.0.0.1:8080\r\nOrigin: https://rooms.example.org:8443\r\n",
       "https://rooms.example.org/", true},
      {"PublicURL a bare path: the Host decides", host + "Origin: http://chat.example:8080\r\n", "/chat/",
       true},
      {"PublicURL a bare path, another site", host + "Origin: http://evil.example\r\n", "/chat/", false},
      {"Referer when there is no Origin", host + "Referer: http://chat.example:8080/Gabbleton/?x=1\r\n",
       "", true},
      {"Referer of another site", host + "Referer: http://evil.example/chat.example:8080\r\n", "", false},
      {"Origin decides over Referer", host +
       "Referer: http://evil.example/\r\nOrigin: http://chat.example:8080\r\n", "", true},
      {"Origin decides over Referer, refused", host +
       "Referer: http://chat.example:8080/\r\nOrigin: http://evil.example\r\n", "", false},
      {"an empty Origin is none", host + "Origin: \r\nReferer: http://evil.example/\r\n", "", false},
      {"empty both", host + "Origin:\r\nReferer:  \r\n", "", true},
      {"a header whose name only begins so", host + "Origin-Agent-Cluster: ?1\r\n", "", true},
  };
  for (const SiteCase& c : cases) {
    ServerSettings settings;
    settings.PublicURL = c.publicUrl;
    EXPECT_EQ(FromOwnSite(PostWith(c.headers), settings), c.own) << c.what;
  }
}

TEST(FromOwnSite, OnlyTheHeaderSectionIsRead) {
  ServerSettings settings;
  const std::string body = "Message=x\r\nOrigin: http://evil.example\r\n";
  EXPECT_TRUE(FromOwnSite(PostWith("Host: chat.example\r\n", body), settings));
  // Nor does a body lend a Host to a request that names another site.
  EXPECT_FALSE(FromOwnSite(PostWith("Origin: http://chat.example\r\n", "x\r\nHost: chat.example\r\n"),
                           settings));
}

class BrowserDefence : public ServerFixture {
 protected:
  void Converse(bool on) {
    server.settings.Conversation = on ? "1" : "";
    InitializeServer(server);
  }
};

TEST_F(BrowserDefence, ConversationAnswersCarryTheDefenceLinesClassicOnesDoNot) {
  const std::string classic = server.state.HttpHeaderPrefix;
  EXPECT_EQ(classic.find("nosniff"), std::string::npos) << classic;
  Converse(true);
  EXPECT_EQ(server.state.HttpHeaderPrefix, classic + std::string(DefenceLines));
  // The lines follow a Charset too, and go when the mode is turned off again.
  server.settings.Charset = "utf-8";
  InitializeServer(server);
  EXPECT_TRUE(server.state.HttpHeaderPrefix.ends_with(
      "Content-Type: text/html; charset=utf-8\r\nPragma: no-cache\r\n" + std::string(DefenceLines)));
  server.settings.Charset = "";
  Converse(false);
  EXPECT_EQ(server.state.HttpHeaderPrefix, classic);
}

TEST_F(BrowserDefence, APostFromAnotherSiteIsToldWhyAndStoresNothing) {
  Converse(true);
  const int slot = Connect();
  const std::string before = Snapshot();
  const std::string entry = PostWith("Host: 192.168.1.5\r\nOrigin: http://evil.example\r\n",
                                     "Forum_ID=0&UserName=Mallory&SexAge=F%2F30&LastRead=0&Message=&"
                                     "User_ID=-1&IconURL=&Private=&Time=NEWUSER");
  ASSERT_TRUE(RefuseCrossSitePost(server, entry, slot));
  const std::string answer = Sent(slot);
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 403 Forbidden\r\nDate: ")) << answer;
  const std::string headers = answer.substr(0, answer.find("\r\n\r\n") + 2);
  EXPECT_TRUE(headers.find(DefenceLines) != std::string::npos) << answer;
  const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
  EXPECT_NE(headers.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos)
      << answer;
  EXPECT_NE(body.find("<title>Form from another site</title>"), std::string::npos) << body;
  EXPECT_NE(body.find("came from a page of another site"), std::string::npos) << body;
  EXPECT_NE(body.find("<a href=\"http://chat.example:8001/Gabbleton/\">Forum Selection form</a>"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("Mallory"), std::string::npos) << body;
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(BrowserDefence, OnlyConversationPostsFromAnotherSiteAreAnswered) {
  const std::string crossSite = PostWith("Host: 192.168.1.5\r\nOrigin: http://evil.example\r\n");
  const std::string ownSite = PostWith("Host: 192.168.1.5\r\nOrigin: http://192.168.1.5\r\n");
  const std::string crossSiteGet =
      "GET /Gabbleton/ HTTP/1.0\r\nHost: 192.168.1.5\r\nOrigin: http://evil.example\r\n\r\n";
  struct Case {
    const char* what;
    bool conversation;
    const std::string& request;
  };
  const Case cases[] = {
      {"classic mode", false, crossSite},
      {"own site", true, ownSite},
      {"not a POST", true, crossSiteGet},
  };
  for (const Case& c : cases) {
    Converse(c.conversation);
    const int slot = Connect();
    EXPECT_FALSE(RefuseCrossSitePost(server, c.request, slot)) << c.what;
    EXPECT_EQ(Sent(slot), "") << c.what;
    CloseConnection(server, slot);
  }
}

}  // namespace
}  // namespace gabbleton::testing
