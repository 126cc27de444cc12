// Documents of conversation mode: every page is a whole document with a
// title and a language, and the notices are framed with the login page's
// templates so a themed site stays themed.
#pragma once

#include <string>
#include <string_view>

#include "server/server.h"

namespace gabbleton {

// The page body between header and footer templates. When the header does
// not start a document of its own (no templates, or old ones), the page
// gets a document start with its title, its language and a main region.
std::string ConversationDocument(const Server& server, std::string_view header,
                                 std::string_view body, std::string_view footer,
                                 std::string_view title);

// A notice between the login page's templates, ready to be framed.
std::string NoticePage(Server& server, std::string_view body, std::string_view title);

// The notices' texts, each with its way back to the login form.
std::string SessionEndedText(Server& server);
std::string NameInUseText(Server& server, std::string_view name);
std::string ForumFullText(Server& server);
std::string AddressShareText(Server& server);

// Where a notice's link leads: the login form.
std::string LoginFormLink(Server& server);

}  // namespace gabbleton
