// The start of every link and form action the pages write.
#pragma once

#include <string>
#include <string_view>

#include "server/state.h"

namespace gabbleton {

// With the PublicURL setting empty: scheme, host, ":" and port, as each page
// has always written them. With it set: the setting trimmed of blanks and of
// any trailing "/", so a full address ("https://chat.example.org/",
// "https://example.org/chat/") gives absolute links under it and a bare path
// ("/", "/chat/") gives links that work under whatever host and scheme the
// browser used. The path that follows ("/Forum.X") brings its own "/".
std::string LinkBase(const ServerSettings& settings, std::string_view scheme,
                     std::string_view host, std::string_view port);

}  // namespace gabbleton
