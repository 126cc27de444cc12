// Marks a theme's header may carry for the conversation page to fill in.
// A header holds one document for every page, login and notices included, so
// a mark degrades to the text the theme wrote where nothing fills it in.
#pragma once

#include <string>
#include <string_view>

namespace gabbleton {

// The attribute that marks an element whose text is the forum's name on a
// forum's own page: <title data-gb-forum>Gabbleton</title>.
inline constexpr std::string_view ForumNameMark = "data-gb-forum";

// The header with the text of each element marked ForumNameMark (up to the
// next tag) replaced by the forum's name, escaped as HTML text. Marks in
// comments, style and script are left alone. An empty name changes nothing:
// the theme's own text stays.
std::string NameTheForum(std::string_view header, std::string_view forumName);

}  // namespace gabbleton
