// The message store: displays, rotation,
// numbering, rows, the administrator post and the operator's view.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forum/message_store.h"
#include "server_fixture.h"

namespace gabbleton::testing {
namespace {

constexpr std::string_view NoNewMessages =
    "<TR><TD></TD><TD><CENTER><FONT SIZE=+2><I>No New Messages</I></FONT></CENTER></TD></TR>";

class MessageStore : public ServerFixture {
 protected:
  const ForumMessageList& Messages(int forum = 0) { return server.state.ForumMessages[forum]; }

  // A visitor's post on connection slot 5 as participant slot 1, shown undecorated.
  void Post(std::string_view text, std::int16_t forum = 0) {
    AddForumMessage(server, 5, forum, "Ann", text, "", "", 1);
  }

  std::vector<std::int32_t> Numbers(int forum = 0) {
    std::vector<std::int32_t> numbers;
    for (const StoredMessage& message : Messages(forum)) numbers.push_back(message.Number);
    return numbers;
  }

  std::string Row(std::string_view display, std::string_view text) {
    return "<TR><TD WIDTH=175>" + std::string(display) + "</TD><TD>" + std::string(text) +
           "</TD></TR>";
  }

  void SetSexAge(int forum, int slot, std::string text) {
    server.state.ForumParticipants[forum].Slots[slot].SexAge = std::move(text);
  }
};

TEST_F(MessageStore, RightAfterInitializationOnlyTheWelcomeIsListed) {
  MessageRows rows = BuildMessageRows(server, 0, 0);
  EXPECT_EQ(rows.Rows, Row("Administrator", "Welcome !") + "</TABLE>");
  EXPECT_EQ(rows.Newest, 1);

  rows = BuildMessageRows(server, 0, 1);
  EXPECT_EQ(rows.Rows, std::string(NoNewMessages) + "</TABLE>");
  EXPECT_EQ(rows.Newest, 1);
}

TEST_F(MessageStore, RowsAreFollowedByTheStoredParticipantsTable) {
  server.state.ForumParticipants[4].Table = "<TABLE>people</TABLE>";
  EXPECT_EQ(BuildMessageRows(server, 4, 0).Rows,
            Row("Administrator", "Welcome !") + "</TABLE><TABLE>people</TABLE>");
}

TEST_F(MessageStore, RowsListNewerMessagesNewestPositionFirst) {
  server.settings.ShowHostName = 0;
  Post("one");
  Post("two");
  Post("three");
  MessageRows rows = BuildMessageRows(server, 0, 2);
  EXPECT_EQ(rows.Rows, Row("Ann", "three") + Row("Ann", "two") + "</TABLE>");
  EXPECT_EQ(rows.Newest, 4);
  // A LastRead above every number: nothing new; a negative one: everything.
  EXPECT_EQ(BuildMessageRows(server, 0, 1000).Rows, std::string(NoNewMessages) + "</TABLE>");
  EXPECT_EQ(BuildMessageRows(server, 0, -5).Rows,
            Row("Ann", "three") + Row("Ann", "two") + Row("Ann", "one") +
                Row("Administrator", "Welcome !") + "</TABLE>");
}

TEST_F(MessageStore, TheTwentySixthMessageDropsTheWelcome) {
  server.settings.ShowHostName = 0;
  for (int i = 0; i < 24; ++i) Post("m");
  ASSERT_EQ(Messages().size(), 25u);
  EXPECT_EQ(Messages().front().Text, "Welcome !");
  Post("last");
  ASSERT_EQ(Messages().size(), 25u);
  EXPECT_EQ(Messages().front().Number, 2);
  EXPECT_EQ(Messages().back().Number, 26);
  EXPECT_EQ(Messages().back().Text, "last");
}

TEST_F(MessageStore, TheLimitIsTheCurrentSettingButNeverBeyondTheCapacity) {
  server.settings.ShowHostName = 0;
  // Lowered below the count: the forum keeps its count and rotates at it.
  for (int i = 0; i < 4; ++i) Post("m");  // 5 messages
  server.settings.MaxMessages = 3;
  Post("x");
  EXPECT_EQ(Numbers(), (std::vector<std::int32_t>{2, 3, 4, 5, 6}));
  // Another forum grows only up to the lowered limit.
  Post("a", 1);
  Post("b", 1);
  Post("c", 1);
  EXPECT_EQ(Numbers(1), (std::vector<std::int32_t>{2, 3, 4}));
  // Raised above the capacity (25): rotates at the capacity.
  server.settings.MaxMessages = 40;
  for (int i = 0; i < 30; ++i) Post("m", 2);
  EXPECT_EQ(Messages(2).size(), 25u);
  EXPECT_EQ(Messages(2).back().Number, 31);
  // A limit of 0 or below rotates at the count.
  server.settings.MaxMessages = 0;
  Post("z", 3);
  EXPECT_EQ(Numbers(3), (std::vector<std::int32_t>{2}));
}

TEST_F(MessageStore, AfterNumber999999999ComesNumber1) {
  server.settings.ShowHostName = 0;
  Post("almost");
  server.state.ForumMessages[0].back().Number = 999999999;
  Post("wrapped");
  EXPECT_EQ(Numbers(), (std::vector<std::int32_t>{1, 999999999, 1}));

  // A browser that was shown 999999999 gets no new messages once, with the
  // newest number 1; with LastRead 1 it gets every message numbered above 1.
  MessageRows rows = BuildMessageRows(server, 0, 999999999);
  EXPECT_EQ(rows.Rows, std::string(NoNewMessages) + "</TABLE>");
  EXPECT_EQ(rows.Newest, 1);
  rows = BuildMessageRows(server, 0, 1);
  EXPECT_EQ(rows.Rows, Row("Ann", "almost") + "</TABLE>");

  Post("next");
  EXPECT_EQ(Messages().back().Number, 2);
}

// The listing finds its first message from the numbers; whatever the store
// holds, it must list exactly the messages a walk over every position lists.
TEST_F(MessageStore, RowsListExactlyTheNewerMessagesWhereverNumberingStands) {
  server.settings.ShowHostName = 0;
  server.settings.MaxMessages = 6;
  for (int i = 0; i < 6; ++i) Post("m" + std::to_string(i));
  const std::vector<std::vector<std::int32_t>> stores = {
      {10, 11, 12, 13, 14, 15},
      {999999997, 999999998, 999999999, 1, 2, 3},  // numbering started again inside
      {999999999, 1, 2, 3, 4, 5},
  };
  for (const auto& numbers : stores) {
    ForumMessageList& messages = server.state.ForumMessages[0];
    for (std::size_t i = 0; i < messages.size(); ++i) messages[i].Number = numbers[i];
    messages[2].Removed = true;
    for (std::int32_t lastRead : {-5, 0, 1, 2, 3, 9, 10, 12, 13, 15, 16, 999999997, 999999998,
                                  999999999, 2147483647}) {
      std::string expected;
      for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->Number > lastRead && !it->Removed) expected += Row("Ann", it->Text);
      }
      if (expected.empty()) expected = NoNewMessages;
      const MessageRows rows = BuildMessageRows(server, 0, lastRead);
      EXPECT_EQ(rows.Rows, expected + "</TABLE>") << numbers.front() << " LastRead " << lastRead;
      EXPECT_EQ(rows.Newest, numbers.back());
    }
  }
}

TEST_F(MessageStore, AParticipantIsDisplayedWithSexAgeAndAddressWhenShowHostNameIsTicked) {
  SetSexAge(0, 3, "F/30");
  server.settings.ShowHostName = 1;
  AddForumMessage(server, 7, 0, "Ann", "hi", "", "", 3);
  EXPECT_EQ(Messages().back().Display,
            "<STRONG>Ann (F/30)</STRONG><br><Font Size=-2>(10.0.0.7)</font>");
  EXPECT_FALSE(Messages().back().FromOperator);

  for (int state : {0, 2}) {  // clear, greyed
    server.settings.ShowHostName = state;
    AddForumMessage(server, 7, 0, "Ann", "hi", "", "", 3);
    EXPECT_EQ(Messages().back().Display, "Ann");
  }
}

TEST_F(MessageStore, AnItalicNameIsShownBareAndEscaped) {
  for (int state : {0, 1}) {
    server.settings.ShowHostName = state;
    // No participant lookup is needed, so even slot -1 is no failure.
    AddForumMessage(server, 7, 0, "<I>Bob", "hi", "", "", -1);
    EXPECT_EQ(Messages().back().Display, "&lt;I&gt;Bob");
  }
}

TEST_F(MessageStore, VisitorPiecesOfTheDisplayAreEscaped) {
  SetSexAge(0, 2, "<F>/\"30\"");
  server.settings.ShowHostName = 1;
  AddForumMessage(server, 4, 0, "<b>\"Eve\" & co", "hi", "", "", 2);
  EXPECT_EQ(Messages().back().Display,
            "<STRONG>&lt;b&gt;&quot;Eve&quot; &amp; co (&lt;F&gt;/&quot;30&quot;)</STRONG>"
            "<br><Font Size=-2>(10.0.0.4)</font>");
  server.settings.ShowHostName = 0;
  AddForumMessage(server, 4, 0, "<b>\"Eve\" caf&#233;", "hi", "", "", 2);
  EXPECT_EQ(Messages().back().Display, "&lt;b&gt;&quot;Eve&quot; caf&#233;");
}

TEST_F(MessageStore, TheTextIsStoredAsReceivedAndEscapedInTheRows) {
  server.settings.ShowHostName = 0;
  AddForumMessage(server, 4, 0, "Eve", "<script>alert(\"x\")</script>", "http://u", "P", 0);
  const StoredMessage& stored = Messages().back();
  EXPECT_EQ(stored.Text, "<script>alert(\"x\")</script>");
  EXPECT_EQ(stored.URL, "http://u");
  EXPECT_EQ(stored.XPrivate, "P");
  EXPECT_EQ(BuildMessageRows(server, 0, 1).Rows,
            Row("Eve", "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;") + "</TABLE>");
  // Numeric character references stand; a bare "&" does not.
  AddForumMessage(server, 4, 0, "Eve", "caf&#233; & co", "", "", 0);
  AddForumMessage(server, 4, 0, "Eve", "caf&#xE9;", "", "", 0);
  EXPECT_EQ(BuildMessageRows(server, 0, 2).Rows,
            Row("Eve", "caf&#xE9;") + Row("Eve", "caf&#233; &amp; co") + "</TABLE>");
  EXPECT_EQ(Messages().back().Text, "caf&#xE9;");
}

TEST_F(MessageStore, AVisitorsAdminMarkEarnsNoOperatorDisplay) {
  SetSexAge(0, 1, "M/40");
  server.settings.ShowHostName = 1;
  AddForumMessage(server, 9, 0, "Mallory", "<b>boss</b>", "", "ADMIN", 1);
  const StoredMessage& stored = Messages().back();
  EXPECT_EQ(stored.Display, "<STRONG>Mallory (M/40)</STRONG><br><Font Size=-2>(10.0.0.9)</font>");
  EXPECT_FALSE(stored.FromOperator);
  EXPECT_EQ(stored.XPrivate, "ADMIN");
  EXPECT_EQ(BuildMessageRows(server, 0, 1).Rows,
            Row(stored.Display, "&lt;b&gt;boss&lt;/b&gt;") + "</TABLE>");
  // Undecorated, the name is escaped like any visitor's.
  server.settings.ShowHostName = 0;
  AddForumMessage(server, 9, 0, "<i>Mallory</i>", "x", "", "ADMIN", 1);
  EXPECT_EQ(Messages().back().Display, "&lt;i&gt;Mallory&lt;/i&gt;");
}

TEST_F(MessageStore, TheAdministratorPostIsShownAsTyped) {
  for (int state : {0, 1}) {
    server.settings.ShowHostName = state;
    AdministratorPost(server, 0, "<B>Admin</B>", "<I>Read the rules</I>");
    const StoredMessage& stored = Messages().back();
    EXPECT_EQ(stored.Display, "<B>Admin</B>");
    EXPECT_EQ(stored.Text, "<I>Read the rules</I>");
    EXPECT_EQ(stored.XPrivate, "ADMIN");
    EXPECT_EQ(stored.URL, "");
    EXPECT_TRUE(stored.FromOperator);
  }
  EXPECT_EQ(BuildMessageRows(server, 0, 2).Rows,
            Row("<B>Admin</B>", "<I>Read the rules</I>") + "</TABLE>");
}

TEST_F(MessageStore, AnAdministratorPostMayBeEmpty) {
  AdministratorPost(server, 100, "Administrator", "");
  ASSERT_EQ(Messages(100).size(), 2u);
  EXPECT_EQ(Messages(100).back().Text, "");
  EXPECT_EQ(Messages(100).back().Number, 2);
}

TEST_F(MessageStore, AnAdministratorPostWithoutAStoreForumDoesNothing) {
  for (int position : {-1, 101, 150}) {
    AdministratorPost(server, position, "Administrator", "hello");
  }
  for (int forum = 0; forum < StoreForums; ++forum) EXPECT_EQ(Messages(forum).size(), 1u);
}

TEST_F(MessageStore, AForumIdOutsideTheStoreFailsBeforeAnyChange) {
  for (std::int16_t forum : {-1, 101, 32767}) {
    EXPECT_THROW(AddForumMessage(server, 5, forum, "Ann", "x", "", "", 1), Failure);
    EXPECT_THROW(BuildMessageRows(server, forum, 0), Failure);
  }
  for (int forum = 0; forum < StoreForums; ++forum) EXPECT_EQ(Messages(forum).size(), 1u);
}

TEST_F(MessageStore, AParticipantSlotOutsideTheRegistryFailsWhenTheDisplayNeedsIt) {
  server.settings.ShowHostName = 1;
  for (std::int16_t slot : {-1, 101}) {
    EXPECT_THROW(AddForumMessage(server, 5, 0, "Ann", "x", "", "", slot), Failure);
  }
  EXPECT_EQ(Messages().size(), 1u);
  // Without the decoration the slot is not looked at.
  server.settings.ShowHostName = 0;
  AddForumMessage(server, 5, 0, "Ann", "x", "", "", -1);
  EXPECT_EQ(Messages().size(), 2u);
}

TEST_F(MessageStore, TheOperatorsViewListsDisplayAndTextNewestFirst) {
  EXPECT_EQ(ForumActivityText(server, 0), "Administrator - Welcome !\r\n");
  SetSexAge(0, 1, "F/30");
  AddForumMessage(server, 5, 0, "Ann", "<b>hi</b>", "", "", 1);
  EXPECT_EQ(ForumActivityText(server, 0),
            "<STRONG>Ann (F/30)</STRONG><br><Font Size=-2>(10.0.0.5)</font> - <b>hi</b>\r\n"
            "Administrator - Welcome !\r\n");
  EXPECT_EQ(ForumActivityText(server, 101), "");
  EXPECT_EQ(ForumActivityText(server, -1), "");
}

}  // namespace
}  // namespace gabbleton::testing
