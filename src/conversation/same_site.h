// Forms posted from another site. Conversation mode enters, posts and leaves
// on a POST alone, so a page elsewhere could otherwise send its own form
// into a forum from a visitor's browser: in the visitor's name and from the
// visitor's address, using up that address's shares. A browser names the
// page a form came from (Origin, or Referer in older ones); a POST naming
// another site is refused before any exchange sees it.
#pragma once

#include <string_view>

#include "server/server.h"

namespace gabbleton {

// Whether a request comes from this server's own site, as its Origin header
// says, or its Referer when it has no Origin: the site, scheme://host,
// equals PublicURL's (when PublicURL is an absolute http or https address)
// or has the host of the request's Host header under either scheme (a proxy
// in front may have taken TLS off). Ports do not set sites apart, as for
// browsers; case of scheme and host does not matter. "Origin: null" and anything that
// is not an http(s) site are another site. A request with neither header is
// taken: old browsers send neither, and no browser leaves both out of a
// form sent from another site.
bool FromOwnSite(std::string_view request, const ServerSettings& settings);

// The notice a form from another site gets: what happened and the way to go
// on from this server's own selection page, under the address its forms
// post to.
std::string CrossSiteText(Server& server);

// Run on every POST of conversation mode before its exchange. A POST from
// another site is answered with a 403 and the notice, framed, and stores
// nothing; true when it has answered. False, and nothing done, for a POST
// from the own site, in classic mode, and for anything but a POST.
bool RefuseCrossSitePost(Server& server, std::string_view request, int slot);

}  // namespace gabbleton
