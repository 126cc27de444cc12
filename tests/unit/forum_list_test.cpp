// The forum list's Add New Forum: what is appended, what is refused, and the
// notice each outcome shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forum/forum_list.h"

namespace gabbleton::testing {
namespace {

using Names = std::vector<std::string>;

// Every case starts from fresh settings and checks both the answer and the whole list, so a
// refusal that still changed the list would fail as surely as a wrong answer.
TEST(AddNewForum, AppendsNewNamesAndRefusesListedOnes) {
  struct Case {
    const char* what;
    Names listed;
    std::string name;
    ForumListChange change;
    Names after;
  };
  const Names loaded = {"Main Forum", "Lobby"};
  // Exactly MaxListedForums entries, so one more name is one too many.
  Names full(MaxListedForums, "x");
  // The entries are numbered apart ("Forum 0", "Forum 1" and so on) and none is "Another", so the
  // full list is the only reason left to refuse that name.
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = "Forum " + std::to_string(i);
  const Case cases[] = {
      {"a new name", loaded, "Games", ForumListChange::Added, {"Main Forum", "Lobby", "Games"}},
      {"blanks around a new name are kept", loaded, "  Chat\t", ForumListChange::Added,
       {"Main Forum", "Lobby", "  Chat\t"}},
      {"a name inside another is new", loaded, "Lobby 2", ForumListChange::Added,
       {"Main Forum", "Lobby", "Lobby 2"}},
      {"the same name", loaded, "Lobby", ForumListChange::NameTaken, loaded},
      {"other letter case", loaded, "LOBBY", ForumListChange::NameTaken, loaded},
      {"blanks around it", loaded, " \tlobby  ", ForumListChange::NameTaken, loaded},
      {"the Main Forum's name", loaded, "main forum", ForumListChange::NameTaken, loaded},
      {"a name listed with blanks", {"Main Forum", " Lobby "}, "Lobby", ForumListChange::NameTaken,
       {"Main Forum", " Lobby "}},
      {"blanks inside count", loaded, "Main  Forum", ForumListChange::Added,
       {"Main Forum", "Lobby", "Main  Forum"}},
      {"an empty name", loaded, "", ForumListChange::NothingAdded, loaded},
      {"a full list", full, "Another", ForumListChange::ListFull, full},
  };
  for (const Case& c : cases) {
    // All cases share the two expectations below; the trace puts the case's description into a
    // failure message.
    SCOPED_TRACE(c.what);
    ServerSettings settings;
    settings.ForumsList = c.listed;
    EXPECT_EQ(AddNewForum(settings, c.name), c.change);
    EXPECT_EQ(settings.ForumsList, c.after);
  }
}

TEST(AddNewForum, ListedForumNamedGivesThePositionOfTheSameName) {
  ServerSettings settings;
  settings.ForumsList = {"Main Forum", "Lobby", "Games"};
  // Positions count from 0, so "Games" in third place gives 2, and the Main Forum's 0 is a find,
  // not a miss.
  EXPECT_EQ(ListedForumNamed(settings, " GAMES "), 2);
  EXPECT_EQ(ListedForumNamed(settings, "main forum"), 0);
  // The beginning of a listed name is not a match: "Game" against "Games" gives -1.
  EXPECT_EQ(ListedForumNamed(settings, "Game"), -1);
}

// The refusal is told in words, in a box of its own, as the full list is.
TEST(AddNewForum, ARefusedNameHasANoticeInWords) {
  const OperatorNotice taken = NoticeFor(ForumListChange::NameTaken);
  // This has to be an ASSERT: the next line builds a std::string from the pointer, which is
  // undefined for null.
  ASSERT_NE(taken.text, nullptr);
  EXPECT_EQ(std::string(taken.text),
            "There is a forum of that name already.\r\n"
            "Forum names must differ by more than letter case\r\nand blanks around them.");
  EXPECT_EQ(taken.icon, MessageIcon::Exclamation);
  EXPECT_EQ(std::string(taken.title), "Gabbleton");
  // With a std::string on one side the texts are compared by content, not by pointer.
  EXPECT_NE(std::string(NoticeFor(ForumListChange::Added).text), taken.text);
}

}  // namespace
}  // namespace gabbleton::testing
