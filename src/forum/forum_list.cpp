#include "forum/forum_list.h"

#include <string>
#include <vector>

#include "forum/admission.h"

namespace gabbleton {

namespace {

constexpr const char* MainForumName = "Main Forum";

constexpr const char* RestartNotice =
    "Your change will not take place\r\n until you choose File|Restart\r\nfrom the menu";
constexpr const char* MainForumRefusal = "Sorry!  You cannot delete the Main Forum";
constexpr const char* ForumListFull =
    "The forum list is full: it holds at most 101 forums.\r\n"
    "Delete a forum before adding another.";
constexpr const char* NameTakenNotice =
    "There is a forum of that name already.\r\n"
    "Forum names must differ by more than letter case\r\nand blanks around them.";

}  // namespace

ForumListChange AddNewForum(ServerSettings& settings, std::string_view name) {
  std::vector<std::string>& forums = settings.ForumsList;
  if (name.empty()) return ForumListChange::NothingAdded;
  if (ListedForumNamed(settings, name) >= 0) return ForumListChange::NameTaken;
  if (forums.size() >= static_cast<std::size_t>(MaxListedForums)) return ForumListChange::ListFull;
  forums.emplace_back(name);
  return ForumListChange::Added;
}

int ListedForumNamed(const ServerSettings& settings, std::string_view name) {
  const std::vector<std::string>& forums = settings.ForumsList;
  for (std::size_t i = 0; i < forums.size(); ++i) {
    if (SameName(forums[i], name)) return static_cast<int>(i);
  }
  return -1;
}

ForumListChange DeleteForum(ServerSettings& settings, int position) {
  std::vector<std::string>& forums = settings.ForumsList;
  if (position < 0 || static_cast<std::size_t>(position) >= forums.size()) {
    return ForumListChange::NoSuchForum;
  }
  if (forums[static_cast<std::size_t>(position)] == MainForumName) return ForumListChange::MainForum;
  forums.erase(forums.begin() + position);
  return ForumListChange::Deleted;
}

OperatorNotice NoticeFor(ForumListChange change) {
  switch (change) {
    case ForumListChange::Added:
    case ForumListChange::NothingAdded:
      return {RestartNotice, MessageIcon::Exclamation, "Gabbleton"};
    case ForumListChange::ListFull:
      return {ForumListFull, MessageIcon::Exclamation, "Gabbleton"};
    case ForumListChange::NameTaken:
      return {NameTakenNotice, MessageIcon::Exclamation, "Gabbleton"};
    case ForumListChange::MainForum:
      return {MainForumRefusal, MessageIcon::Exclamation, "No no no..."};
    case ForumListChange::Deleted:
    case ForumListChange::NoSuchForum:
      break;
  }
  return {};
}

}  // namespace gabbleton
