// The login form and the forum selection page of conversation mode: every
// input labelled, the gender choices grouped, each a whole document.
#pragma once

#include <string>
#include <string_view>

#include "server/server.h"

namespace gabbleton {

std::string ConversationLoginPage(Server& server, std::string_view action);

// Each forum's form carries a fresh entry token, so the same selection page
// sent twice enters once.
std::string ConversationSelectionPage(Server& server, std::string_view action,
                                      std::string_view userName, std::string_view sexAge,
                                      std::string_view typed = {});

}  // namespace gabbleton
