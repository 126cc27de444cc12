#include "conversation/same_site.h"

#include <algorithm>
#include <optional>
#include <string>

#include "common/trim.h"
#include "conversation/conversation_settings.h"
#include "conversation/notices.h"
#include "pages/login_pages.h"
#include "server/answers.h"

namespace gabbleton {

namespace {

constexpr std::string_view ForbiddenStatus = "HTTP/1.0 403 Forbidden\r\n";

// A host, lower case, and its port when one is written.
struct Authority {
  std::string host;
  std::optional<int> port;
};

// scheme://host; the port is read (an address with a port that is none is
// no site) but sets no site apart, as for the browser's own notion of a
// site: cookies and same-site rules do not tell ports apart either.
struct Site {
  std::string scheme;
  std::string host;
};

bool SameNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

// The value of the request's first header line of this name, blanks around
// it trimmed; only the header section is read, never the body.
std::optional<std::string_view> HeaderValue(std::string_view request, std::string_view name) {
  const std::string_view headers = request.substr(0, request.find("\r\n\r\n"));
  std::size_t lineStart = headers.find("\r\n");
  while (lineStart != std::string_view::npos) {
    lineStart += 2;
    const std::size_t lineEnd = headers.find("\r\n", lineStart);
    const std::string_view line = headers.substr(lineStart, lineEnd - lineStart);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        SameNoCase(line.substr(0, name.size()), name)) {
      return TrimBlanks(line.substr(name.size() + 1));
    }
    lineStart = lineEnd;
  }
  return std::nullopt;
}

std::optional<int> PortNumber(std::string_view digits) {
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const int port = std::stoi(std::string(digits));
  if (port > 65535) return std::nullopt;
  return port;
}

// host[:port], as a Host header or a site's address writes it; an IPv6
// host keeps its brackets. Nothing for a text that is not one.
std::optional<Authority> ReadAuthority(std::string_view text) {
  if (text.empty() || text.find_first_of(" \t/?#@\\") != std::string_view::npos) return std::nullopt;
  std::string_view host = text;
  std::string_view rest;
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(0, close + 1);
    rest = text.substr(close + 1);
  } else if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    rest = text.substr(colon);
  }
  if (host.empty() || (!rest.empty() && rest.front() != ':')) return std::nullopt;
  Authority authority;
  authority.host.reserve(host.size());
  for (const char c : host) {
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return std::nullopt;
    authority.host.push_back(LowerAscii(c));
  }
  // "host:" names the default port, as in any address.
  if (rest.size() > 1) {
    authority.port = PortNumber(rest.substr(1));
    if (!authority.port) return std::nullopt;
  }
  return authority;
}

// The site an address begins with: scheme://host[:port], the rest of the
// address (a path, a query) left aside. Nothing when it is no http(s) address.
std::optional<Site> SiteOf(std::string_view address) {
  const std::size_t separator = address.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  std::string scheme;
  for (const char c : address.substr(0, separator)) scheme.push_back(LowerAscii(c));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = address.substr(separator + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const std::optional<Authority> authority = ReadAuthority(rest);
  if (!authority) return std::nullopt;
  return Site{scheme, authority->host};
}

bool SameSite(const Site& a, const Site& b) { return a.scheme == b.scheme && a.host == b.host; }

// The Host header names a host, not a scheme: a site of either scheme on
// that host is this one (a proxy in front may have taken TLS off).
bool MatchesHost(const Site& site, std::string_view request) {
  const std::optional<std::string_view> host = HeaderValue(request, "Host");
  if (!host) return false;
  const std::optional<Authority> authority = ReadAuthority(*host);
  return authority && authority->host == site.host;
}

}  // namespace

bool FromOwnSite(std::string_view request, const ServerSettings& settings) {
  std::optional<std::string_view> named = HeaderValue(request, "Origin");
  // An empty header is no browser's: taken as absent, as its absence is.
  if (!named || named->empty()) named = HeaderValue(request, "Referer");
  if (!named || named->empty()) return true;
  // "null" (a sandboxed page, a file, a redirect across sites) and anything
  // unreadable have no site to compare.
  const std::optional<Site> site = SiteOf(*named);
  if (!site) return false;
  const std::optional<Site> publicSite = SiteOf(TrimSpaces(settings.PublicURL));
  if (publicSite && SameSite(*site, *publicSite)) return true;
  return MatchesHost(*site, request);
}

std::string CrossSiteText(Server& server) {
  std::string text =
      "<p class=\"gb-notice\" role=\"alert\">The form you sent came from a page of another "
      "site, not from this chat server's own pages, so it was not taken: nothing was entered "
      "or posted.</p><p>To go on, start again from this server's own page: <a href=\"";
  // The selection page under the address its forms post to, so that they go
  // to the page's own site. Under any other address of this server they
  // would cross sites, and a browser names no site for a form that does
  // (Referrer-Policy same-origin): it would be refused again.
  text.append(LoginLinkBase(server.settings)).append("/Gabbleton/\">Forum Selection form</a>.</p>\r\n");
  return text;
}

bool RefuseCrossSitePost(Server& server, std::string_view request, int slot) {
  if (!ConversationOn(server.settings) || !request.starts_with("POST ")) return false;
  if (FromOwnSite(request, server.settings)) return false;
  SendResponse(server,
               FramedResponse(StatusHeaderPrefix(server, ForbiddenStatus),
                              NoticePage(server, CrossSiteText(server), "Form from another site")),
               slot);
  return true;
}

}  // namespace gabbleton
