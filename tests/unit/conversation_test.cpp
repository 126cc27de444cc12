// Conversation mode in the core: who may post and listen, what is stored
// once, who sees a private message, and how streams follow the forum.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>

#include "conversation/conversation_settings.h"
#include "conversation/listeners.h"
#include "conversation/rows.h"
#include "conversation/session_keys.h"
#include "conversation/typed_message.h"
#include "forum/admission.h"
#include "forum/message_store.h"
#include "forum/moderation.h"
#include "forum/participants.h"
#include "server_fixture.h"

namespace gabbleton::testing {
namespace {

// Streams the test reads back: what each was sent, and which were closed.
class FakeStreams : public ListenerStreams {
 public:
  // Numbers start at 1 and are not used twice; 0 is kept for "no stream opened", which is what
  // Listen relies on below.
  std::uint64_t Open(int slot, std::string head) override {
    if (refuse) return 0;
    const std::uint64_t stream = ++opened;
    written[stream] = std::move(head);
    slotOf[stream] = slot;
    return stream;
  }
  void Write(std::uint64_t stream, std::string_view text) override {
    // Text for a closed stream is dropped, so whatever a test finds in written got there while the
    // stream was open.
    if (closed.count(stream) == 0) written[stream].append(text);
  }
  void Finish(std::uint64_t stream, std::string_view last) override {
    // The last text has to be written before the stream is marked closed, or Write would drop it.
    Write(stream, last);
    closed.insert(stream);
  }
  void Close(std::uint64_t stream) override { closed.insert(stream); }

  bool refuse = false;
  std::uint64_t opened = 0;
  std::map<std::uint64_t, std::string> written;
  std::map<std::uint64_t, int> slotOf;
  std::set<std::uint64_t> closed;
};

// Encodes a value for a form body: letters and digits stay, a blank becomes a plus, and everything
// else becomes a percent sign with two hexadecimal digits, so "F/30" gives F%2F30. The cast to
// unsigned char keeps a byte such as E9 at two digits where char is signed.
std::string Encode(std::string_view text) {
  std::string encoded;
  for (const char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      encoded += c;
    } else if (c == ' ') {
      encoded += '+';
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      encoded += hex;
    }
  }
  return encoded;
}

// A hidden field's value on a page, empty when there is none.
std::string Hidden(const std::string& page, const std::string& name) {
  // The pattern expects the value right after the name, as the pages write it. The text comes back
  // as it stands in the page, with any HTML escapes still in it.
  const std::regex field("name=\"" + name + "\" value=\"([^\"]*)\"");
  std::smatch match;
  return std::regex_search(page, match, field) ? match[1].str() : std::string();
}

std::size_t Count(const std::string& text, std::string_view piece) {
  std::size_t count = 0;
  // The search resumes one character after each hit, so overlapping hits count too: "aa" is found
  // twice in "aaa".
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

// A participant as its latest page knows it.
struct Visitor {
  std::string name;
  std::string userId;
  // This key allows posting; the stream's own key below allows listening. The two are kept apart
  // because the tests try each in the other's place.
  std::string key;
  std::string listenKey;  // the key of its stream's address
  // The token of the page last received. Sent back with a post, it lets the server recognise the
  // same page arriving twice.
  std::string page;
  // Goes back with the next request, so the server can tell which messages are new to this
  // visitor.
  std::string lastRead;
  std::string answer;  // the latest answer's body
};

class ConversationTest : public ServerFixture {
 protected:
  // Both settings have to be in place before the first request: conversation mode switched on, and
  // the server pointed at the fake streams, which the fixture owns.
  ConversationTest() {
    server.settings.Conversation = "1";
    server.streams = &streams;
  }

  // One whole request on a fresh slot; gives everything sent on it.
  std::string Request(const std::string& request) {
    const int slot = Connect();
    // The request is put whole into the slot's buffer and processed directly, without passing
    // through DataArrival. The slot is remembered because Listen gives back only a stream number,
    // and some tests then need to read the answer.
    server.state.RequestBuffer[slot] = request;
    ProcessRequest(server, slot);
    lastSlot = slot;
    return Sent(slot);
  }

  std::string Post(const std::string& path, const std::string& body) {
    return Request("POST " + path + " HTTP/1.0\r\nUser-Agent: UnitBrowser\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  // Sends the selection form as a newcomer does, with User_ID -1 and Time=NEWUSER. When entry is
  // refused the page holds no key, so an empty key in the result is how the tests recognise a
  // refusal.
  Visitor Enter(const std::string& name, const std::string& token = "", int forum = 0) {
    Visitor v;
    v.name = name;
    v.answer = Post("/Forum.X", "Forum_ID=" + std::to_string(forum) + "&UserName=" + Encode(name) +
                                    "&SexAge=F%2F30&Page=" + token +
                                    "&LastRead=0&Message=&User_ID=-1&IconURL=&Private=&Time=NEWUSER");
    Note(v);
    return v;
  }

  // Sends the visitor's latest page with a typed message.
  std::string Say(Visitor& v, const std::string& message, const std::string& key = "") {
    v.answer = Post("/Forum.X", "Forum_ID=0&UserName=" + Encode(v.name) + "&LastRead=" + v.lastRead +
                                    "&Message=" + Encode(message) + "&User_ID=" + v.userId +
                                    "&Key=" + (key.empty() ? v.key : key) + "&Page=" + v.page +
                                    "&IconURL=&Private=&Time=x&SexAge=F%2F30");
    // A page without a key leaves the visitor's fields as they were. Noting it would wipe the user
    // number and key that a later step may still want to send.
    if (!Hidden(v.answer, "Key").empty()) Note(v);
    return v.answer;
  }

  void Note(Visitor& v) {
    v.userId = Hidden(v.answer, "User_ID");
    v.key = Hidden(v.answer, "Key");
    // The stream's key is not a hidden field; it has to be read out of the address of the
    // listening frame.
    const std::regex stream("Listen\\.X\\?[^\"]*Key=([0-9a-f]*)");
    std::smatch match;
    v.listenKey = std::regex_search(v.answer, match, stream) ? match[1].str() : std::string();
    v.page = Hidden(v.answer, "Page");
    v.lastRead = Hidden(v.answer, "LastRead");
  }

  // Opens the visitor's stream; gives its number, 0 when none opened.
  std::uint64_t Listen(const Visitor& v, const std::string& key = "") {
    // The counter of opened streams rises only when Open succeeds, so an unchanged count means
    // that the request was answered in some other way.
    const std::uint64_t before = streams.opened;
    Request("GET /Listen.X?Forum_ID=0&User_ID=" + v.userId + "&Key=" + (key.empty() ? v.listenKey : key) +
            "&LastRead=" + v.lastRead + " HTTP/1.0\r\n\r\n");
    return streams.opened == before ? 0 : streams.opened;
  }

  std::size_t StoredWithText(std::string_view text) {
    std::size_t count = 0;
    // Whole texts are compared, in forum 0 only, so a message that merely contains the words is
    // not counted.
    for (const StoredMessage& m : server.state.ForumMessages[0]) count += m.Text == text ? 1 : 0;
    return count;
  }

  FakeStreams streams;
  int lastSlot = 0;
};

TEST(ConversationSettingsTest, CountsReadFromTheirTexts) {
  ServerSettings settings;
  settings.MaxMessages = 25;
  EXPECT_FALSE(ConversationOn(settings));
  struct Case {
    const char* conversation;
    bool on;
  };
  // A leading blank is tolerated, but only the number 1 switches the mode on: 2 and a word such as
  // "yes" leave it off.
  for (const Case c : {Case{"1", true}, Case{" 1", true}, Case{"0", false}, Case{"2", false},
                       Case{"yes", false}}) {
    settings.Conversation = c.conversation;
    EXPECT_EQ(ConversationOn(settings), c.on) << c.conversation;
  }
  // 50 by default, whatever MaxMessages is: the store holds at least as many.
  EXPECT_EQ(ScrollbackCount(settings), 50);
  // With the mode on, the larger of the two counts decides the size of the store: 25 against 50
  // gives 50, and 200 against 50 gives 200.
  settings.Conversation = "1";
  EXPECT_EQ(StoreCapacity(settings), 50);
  settings.MaxMessages = 200;
  EXPECT_EQ(ScrollbackCount(settings), 50);
  EXPECT_EQ(StoreCapacity(settings), 200);
  settings.Scrollback = "7";
  EXPECT_EQ(ScrollbackCount(settings), 7);
  EXPECT_EQ(MaxListenersCount(settings), 1000);
  // An explicit 0 means no streams at all, unlike an unset value, which gives 1000. A negative
  // number is taken as 0.
  settings.MaxListeners = "0";
  EXPECT_EQ(MaxListenersCount(settings), 0);
  settings.MaxListeners = "-5";
  EXPECT_EQ(MaxListenersCount(settings), 0);
}

TEST(TypedMessageTest, CommandsAndPlainText) {
  struct Case {
    const char* typed;
    MessageKind kind;
    const char* recipient;
    const char* text;
    bool incomplete;
  };
  // A command counts only when a blank or the end follows its word, so "/method" and "/msgBob" are
  // plain text. A bare "/me" is said as typed, but "/msg" without a recipient or text stays
  // private and incomplete, so a slip does not turn into a public line. A name with a blank needs
  // both quotes.
  const Case cases[] = {
      {"hello", MessageKind::Said, "", "hello", false},
      {"/me waves", MessageKind::Action, "", "waves", false},
      {"/ME  waves twice ", MessageKind::Action, "", "waves twice", false},
      {"/me", MessageKind::Said, "", "/me", false},
      {"/method acting", MessageKind::Said, "", "/method acting", false},
      {"/msg Bob hi there", MessageKind::Private, "Bob", "hi there", false},
      {" /msg  Bob   hi ", MessageKind::Private, "Bob", "hi", false},
      {"/msg \"Ann Lee\" see you", MessageKind::Private, "Ann Lee", "see you", false},
      {"/msg Bob", MessageKind::Private, "Bob", "", true},
      {"/msg", MessageKind::Private, "", "", true},
      {"/msg \"Ann Lee see you", MessageKind::Private, "", "", true},
      {"/msgBob hi", MessageKind::Said, "", "/msgBob hi", false},
  };
  for (const Case& c : cases) {
    const TypedMessage typed = ReadTypedMessage(c.typed);
    EXPECT_EQ(typed.Kind, c.kind) << c.typed;
    EXPECT_EQ(typed.Recipient, c.recipient) << c.typed;
    EXPECT_EQ(typed.Text, c.text) << c.typed;
    EXPECT_EQ(typed.Incomplete, c.incomplete) << c.typed;
  }
}

TEST(TypedMessageTest, NamesCompareWithoutCaseAndSurroundingBlanks) {
  EXPECT_TRUE(SameName("Alice", "alice"));
  EXPECT_TRUE(SameName("Alice", " ALICE  "));
  EXPECT_TRUE(SameName("Ann Lee", "ann lee"));
  // Only case and outer blanks are ignored; a blank inside a name still tells two names apart.
  EXPECT_FALSE(SameName("Ann Lee", "AnnLee"));
  EXPECT_FALSE(SameName("Alice", "Alice2"));
}

TEST(SessionKeysTest, KeysAreLongRandomAndComparedWhole) {
  const std::string a = NewSessionKey();
  const std::string b = NewSessionKey();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(a, b);
  EXPECT_TRUE(KeysMatch(a, a));
  EXPECT_FALSE(KeysMatch(a, b));
  // The first 31 characters agree, so a comparison that stopped at the shorter text would let this
  // through.
  EXPECT_FALSE(KeysMatch(a, a.substr(0, 31)));
  EXPECT_FALSE(KeysMatch("", ""));  // a slot without a key admits nobody
}

TEST(RowsTest, TimeIsIsoWithOffsetAndShownAsHoursAndMinutes) {
  const std::string iso = IsoTimeText(1725354307);
  // Only the shape is tested, because the hour and the offset depend on the time zone of the
  // machine. The checks below take their expected hours and minutes from this same text,
  // characters 11 to 15.
  EXPECT_TRUE(std::regex_match(iso, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
      << iso;
  EXPECT_EQ(ClockText(1725354307), iso.substr(11, 5));
  // The same day shows the time only; another day shows its date too.
  EXPECT_EQ(PostedText(1725354307, 1725354307 + 60), iso.substr(11, 5));
  // Three days later (3 times 86400 seconds) the date is put in front of the time.
  EXPECT_EQ(PostedText(1725354307, 1725354307 + 3 * 86400),
            DateText(1725354307, "dd mmm") + " " + iso.substr(11, 5));
  EXPECT_TRUE(std::regex_match(DateText(1725354307, "dd mmm"), std::regex(R"(\d\d [A-Z][a-z]{2})")));
}

TEST(RowsTest, RowIsOneLineWithItsTextEscapedOnce) {
  StoredMessage message{12, "<STRONG>x</STRONG>", "a\r\nb <i>", "", ""};
  // ShownText is already escaped, and the row must use it unchanged: escaping it again would turn
  // &lt; into &amp;lt;. The raw text and the classic display hold different markup, so using
  // either would show.
  message.ShownText = "a\r\nb &lt;i&gt;";
  message.AuthorHtml = "Ann";
  message.Posted = 1725354307;
  const std::string row = ConversationRow(message, message.Posted, {.New = true});
  // The one newline is the end of the row. The CR and LF inside the message have each become a
  // blank, which gives "a  b".
  EXPECT_EQ(Count(row, "\n"), 1u);
  EXPECT_TRUE(row.ends_with("</li>\n"));
  EXPECT_NE(row.find("id=\"m12\""), std::string::npos);
  EXPECT_NE(row.find("gb-new\"><span class=\"gb-mark\">New</span>"), std::string::npos);
  EXPECT_NE(row.find("<b class=\"gb-name\">Ann</b>: <span class=\"gb-text\">a  b &lt;i&gt;"),
            std::string::npos);
  EXPECT_EQ(row.find("STRONG"), std::string::npos);  // the classic display is not used
}

// What each reader's variant of one row carries: the author's member
// classes for all, the number for moderators only, the mention for the named.
TEST(RowsTest, MarksShowOnlyInTheVariantThatAsksForThem) {
  StoredMessage message{7, "", "hi", "", ""};
  message.AuthorHtml = "Mo";
  message.Posted = 1725354307;
  struct Case {
    RowMarks marks;
    std::string_view opening;  // the row up to its time
  };
  // The order is fixed: the author's classes, then new, then mention, and before the time the
  // number, the New mark and the mention mark. The author's classes bring their own leading blank
  // because they are joined straight onto the class list.
  const Case cases[] = {
      {{}, "<li id=\"m7\" class=\"gb-row gb-said\"><time"},
      {{.Author = " gb-member gb-moderator"}, "<li id=\"m7\" class=\"gb-row gb-said gb-member gb-moderator\"><time"},
      {{.Numbered = true}, "<li id=\"m7\" class=\"gb-row gb-said\"><span class=\"gb-number\">#7</span> <time"},
      {{.New = true, .Mention = true, .Numbered = true, .Author = " gb-member"},
       "<li id=\"m7\" class=\"gb-row gb-said gb-member gb-new gb-mention\"><span class=\"gb-number\">#7</span> "
       "<span class=\"gb-mark\">New</span> <span class=\"gb-mark gb-mention-mark\">Mentions you</span> <time"},
  };
  for (const Case& c : cases) {
    const std::string row = ConversationRow(message, message.Posted, c.marks);
    EXPECT_TRUE(row.starts_with(c.opening)) << row;
  }
  // The line that takes a removed row away: a script reads its target, a
  // frame without one hides the row by its style.
  EXPECT_EQ(RemovalLine(7),
            "<li id=\"gb-removed-7\" class=\"gb-removal\" data-removes=\"m7\" hidden>"
            "<style>#m7{display:none}</style></li>\n");
}

TEST(RowsTest, TheServersOwnLinesMentionNobody) {
  // These lines contain ordinary words that somebody may use as a name. Without the exception a
  // participant called "forum" would be marked as mentioned whenever anyone entered or left.
  for (const std::string_view text : {EnteringMessage, LeavingMessage, RemovedMessageLine}) {
    StoredMessage message{3, "", std::string(text), "", ""};
    // The author differs from the reader, so the result below cannot come from the message being
    // the reader's own.
    message.AuthorId = "someone";
    EXPECT_TRUE(IsServerLine(text));
    for (const std::string_view reader : {"forum", "entered", "left", "message", "a"}) {
      EXPECT_FALSE(MentionsReader(message, reader, "reader")) << text << " / " << reader;
    }
  }
  // The same name in something a participant said does count, so it is the server's wording that
  // is exempt and not the name.
  StoredMessage said{4, "", "the forum is busy", "", ""};
  said.AuthorId = "someone";
  EXPECT_TRUE(MentionsReader(said, "forum", "reader"));
}

TEST_F(ConversationTest, EnteringGivesAKeyAndPagesWithoutAddresses) {
  // Host names are switched on and the peer gets a recognisable address, so a page that still
  // printed addresses would be caught.
  server.settings.ShowHostName = 1;
  sockets.requestAddress = "10.9.8.7";
  Visitor ann = Enter("Ann");
  // The first participant of an empty forum gets slot 1, which is why later tests use Slots[1] and
  // kick number 1 directly.
  EXPECT_EQ(ann.userId, "1");
  EXPECT_EQ(ann.key.size(), 32u);
  EXPECT_EQ(server.state.ForumParticipants[0].Slots[1].Key, ann.key);
  EXPECT_EQ(ann.answer.find("10.9.8.7"), std::string::npos);
  EXPECT_NE(ann.answer.find("...has entered the Forum"), std::string::npos);
  EXPECT_NE(ann.answer.find("<html lang=\"en\">"), std::string::npos);
  // The participant's address is kept where the operator looks.
  EXPECT_NE(server.state.ForumParticipants[0].Slots[1].NameText.find("10.9.8.7"), std::string::npos);
}

TEST_F(ConversationTest, AWrongKeyStoresNothing) {
  Visitor ann = Enter("Ann");
  // Taken after Ann has entered, so that only the refused post lies between the two snapshots.
  const std::string before = Snapshot();
  const std::string answer = Say(ann, "posing as Ann", std::string(32, '0'));
  EXPECT_NE(answer.find("Your session has ended."), std::string::npos);
  EXPECT_EQ(StoredWithText("posing as Ann"), 0u);
  EXPECT_EQ(Snapshot(), before);
  // A User_ID alone, with no key at all, is no better.
  Visitor bare = ann;
  bare.key = "";
  // A dash stands in for the missing key because Say reads an empty argument as "use the visitor's
  // own key".
  Say(bare, "no key", "-");
  EXPECT_EQ(StoredWithText("no key"), 0u);
}

TEST_F(ConversationTest, APageSentTwiceStoresOnce) {
  Visitor ann = Enter("Ann");
  // The copy has to be made before posting: Say moves Ann on to her next page, while this copy
  // keeps the token and key of the page already sent.
  Visitor sent = ann;
  Say(ann, "only once");
  Visitor again = sent;  // F5: the same page, its token and key
  const std::string answer = Say(again, "only once");
  EXPECT_EQ(StoredWithText("only once"), 1u);
  // The repeated page is still answered with the conversation, showing the message from the first
  // sending once.
  EXPECT_EQ(Count(answer, "only once"), 1u);
  // The next page posts again.
  Say(ann, "only once");
  // The same words from a new page are stored again, so repeats are recognised by the page token
  // and not by the text.
  EXPECT_EQ(StoredWithText("only once"), 2u);
}

TEST_F(ConversationTest, TheSelectionFormSentTwiceEntersOnce) {
  const std::string token(32, 'c');
  Visitor first = Enter("Ann", token);
  // The second sending gives back the first participant with the same number and key, without a
  // second slot or entry line.
  Visitor second = Enter("Ann", token);
  EXPECT_EQ(second.userId, first.userId);
  EXPECT_EQ(second.key, first.key);
  EXPECT_EQ(server.state.ForumParticipants[0].Count, 1);
  EXPECT_EQ(StoredWithText("...has entered the Forum"), 1u);
  // A made-up token, which another could guess, enters no one twice.
  EXPECT_FALSE(Enter("Bob", "1").key.empty());
  // The short token is not remembered, so the second try counts as a new entry and fails because
  // the name Bob is already taken.
  EXPECT_TRUE(Enter("Bob", "1").key.empty());
}

TEST_F(ConversationTest, NamesAreUniqueAmongCurrentParticipants) {
  Enter("Alice");
  for (const char* name : {"Alice", "alice", " ALICE "}) {
    const Visitor other = Enter(name);
    EXPECT_TRUE(other.key.empty()) << name;
    EXPECT_NE(other.answer.find("is in use in this forum"), std::string::npos) << name;
  }
  EXPECT_EQ(server.state.ForumParticipants[0].Count, 1);
  // Only whole names are compared, so a name that shares its beginning with Alice is free.
  EXPECT_FALSE(Enter("Alicia").key.empty());
  // Once Alice is gone, her name is free.
  ASSERT_EQ(KickParticipant(server, 0, 1), ModerationResult::Done);
  EXPECT_FALSE(Enter("alice").key.empty());
}

TEST_F(ConversationTest, TheOperatorsNameAndAnAddressShareHoldHereToo) {
  // The operator's name is reserved even though nobody in the forum bears it, and the leading
  // blank and small letters do not get around that.
  EXPECT_NE(Enter(" administrator").answer.find("is in use in this forum"), std::string::npos);
  // One participant per address: Ann uses up the share, and Bot comes from the same fixed address.
  server.settings.ParticipantsPerAddress = "1";
  sockets.requestAddress = "10.4.4.4";
  EXPECT_FALSE(Enter("Ann").key.empty());
  const Visitor bot = Enter("Bot");
  EXPECT_TRUE(bot.key.empty());
  EXPECT_NE(bot.answer.find("Too many participants of this forum come from your address."),
            std::string::npos);
}

TEST_F(ConversationTest, APostOverTheFloodLimitIsRefusedOnThePostersPage) {
  // The setting reads as two messages in 10 seconds. The clock stands still for the first three
  // posts, so the third is one too many. Ann's entry line does not use up the allowance, or "two"
  // would already fail.
  server.settings.FloodLimit = "2/10";
  Visitor ann = Enter("Ann");
  Say(ann, "one");
  Say(ann, "two");
  const std::string third = Say(ann, "three");
  EXPECT_NE(third.find("Not stored: at most 2 messages in 10 seconds."), std::string::npos);
  EXPECT_EQ(StoredWithText("three"), 0u);
  // Exactly 10 seconds later there is room again.
  clock.now += 10;
  Say(ann, "four");
  EXPECT_EQ(StoredWithText("four"), 1u);
}

TEST_F(ConversationTest, AMessageReachesEveryStreamOfItsForumOnce) {
  Visitor ann = Enter("Ann");
  Visitor bob = Enter("Bob");
  const std::uint64_t annStream = Listen(ann);
  const std::uint64_t bobStream = Listen(bob);
  ASSERT_NE(annStream, 0u);
  ASSERT_NE(bobStream, 0u);
  // This header asks a proxy such as nginx to pass each row on at once instead of collecting them.
  // A Content-Length must be missing, since a stream has no length known in advance.
  EXPECT_NE(streams.written[annStream].find("X-Accel-Buffering: no"), std::string::npos);
  EXPECT_EQ(streams.written[annStream].find("Content-Length"), std::string::npos);
  Say(ann, "hello Bob");
  // The sender's own stream gets the message as well, and each stream gets it exactly once.
  for (const std::uint64_t stream : {annStream, bobStream}) {
    EXPECT_EQ(Count(streams.written[stream], "hello Bob"), 1u);
  }
  EXPECT_EQ(OpenListenerCount(server), 2u);
  EXPECT_EQ(server.state.ForumParticipants[0].Slots[1].Streams, 1);
}

TEST_F(ConversationTest, PrivateMessagesReachOnlySenderAndRecipient) {
  Visitor ann = Enter("Ann");
  Visitor bob = Enter("Bob Lee");
  Visitor cat = Enter("Cat");
  const std::uint64_t bobStream = Listen(bob);
  const std::uint64_t catStream = Listen(cat);
  // The recipient is typed in small letters and still found; the page then shows the name as Bob
  // Lee entered it.
  const std::string annPage = Say(ann, "/msg \"bob lee\" for you only");
  EXPECT_NE(annPage.find("private to Bob Lee"), std::string::npos);
  EXPECT_NE(annPage.find("for you only"), std::string::npos);
  EXPECT_NE(streams.written[bobStream].find("for you only"), std::string::npos);
  EXPECT_EQ(streams.written[catStream].find("for you only"), std::string::npos);
  // An empty message stores nothing but fetches a page, so the page is checked as well as the
  // stream. A private text could reach Cat by either way.
  EXPECT_EQ(Say(cat, "").find("for you only"), std::string::npos);
  EXPECT_NE(Say(bob, "").find("for you only"), std::string::npos);

  const std::string unknown = Say(ann, "/msg Dan hi");
  // The unknown name comes back with its quotes escaped, and the text is not stored at all, so a
  // mistyped recipient does not make it public.
  EXPECT_NE(unknown.find("No one named &quot;Dan&quot; is in this forum."), std::string::npos);
  EXPECT_EQ(StoredWithText("hi"), 0u);
  EXPECT_NE(Say(ann, "/me waves").find("gb-action"), std::string::npos);
}

TEST_F(ConversationTest, ThePagesTrimToScrollbackAndMarkWhatIsNew) {
  server.settings.Scrollback = "3";
  Visitor ann = Enter("Ann");
  Visitor bob = Enter("Bob");
  // The store now holds five lines: the welcome is 1, Ann's entry 2, Bob's entry 3, and these two
  // are 4 and 5. With a scrollback of 3, Bob's page shows 3 to 5.
  Say(ann, "one");
  Say(ann, "two");
  const std::string bobPage = Say(bob, "");
  EXPECT_EQ(Count(bobPage, "<li id=\"m"), 3u);
  // Three rows: Ann's two lines and Bob's own entry; Ann's entry and the
  // welcome are beyond the scrollback.
  EXPECT_EQ(bobPage.find("Welcome !"), std::string::npos);
  // Bob's previous page ended at his own entry; Ann's two lines came since.
  EXPECT_EQ(Count(bobPage, "gb-new"), 2u);
  const std::string own = Say(bob, "mine");
  // The only line since Bob's last page is the one he posted himself, and a visitor's own line is
  // not marked as new.
  EXPECT_EQ(own.find("gb-new\"><span class=\"gb-mark\">New</span> <time"), std::string::npos);
}

TEST_F(ConversationTest, WithoutRoomTheFrameRefreshesItself) {
  server.settings.MaxListeners = "1";
  Visitor ann = Enter("Ann");
  // Ann's first stream takes the only place, so her second request gets an ordinary page that
  // reloads itself every 10 seconds.
  ASSERT_NE(Listen(ann), 0u);
  EXPECT_EQ(Listen(ann), 0u);
  EXPECT_NE(Sent(lastSlot).find("\r\nRefresh: 10\r\n"), std::string::npos);
  server.settings.MaxListeners = "0";
  streams.written.clear();
  EXPECT_EQ(Listen(ann), 0u);
  // With streams switched off the answer has a length, so it is a finished page and not an open
  // stream.
  EXPECT_NE(Sent(lastSlot).find("Content-Length"), std::string::npos);
}

TEST_F(ConversationTest, AStreamWithAWrongKeyGetsTheSessionEnded) {
  Visitor ann = Enter("Ann");
  EXPECT_EQ(Listen(ann, std::string(32, 'f')), 0u);
  EXPECT_NE(Sent(lastSlot).find("Your session has ended."), std::string::npos);
  // The posting key opens no stream, and the stream's key posts nothing.
  EXPECT_EQ(Listen(ann, ann.key), 0u);
  // If the two keys were equal, the checks around this line would prove nothing. They differ
  // because the stream's key travels in an address, and whoever reads that address must not be
  // able to post with it.
  ASSERT_NE(ann.listenKey, ann.key);
  EXPECT_NE(Say(ann, "with the stream's key", ann.listenKey).find("Your session has ended."),
            std::string::npos);
  EXPECT_EQ(StoredWithText("with the stream's key"), 0u);
}

TEST_F(ConversationTest, AKickEndsTheKeyAndTheStreamsSayingWhy) {
  Visitor ann = Enter("Ann");
  const std::uint64_t stream = Listen(ann);
  ASSERT_EQ(KickParticipant(server, 0, 1), ModerationResult::Done);
  // The stream is ended and not merely dropped: a last row giving the reason is written to it
  // before it closes.
  EXPECT_EQ(streams.closed.count(stream), 1u);
  EXPECT_EQ(OpenListenerCount(server), 0u);
  const std::string& last = streams.written[stream];
  EXPECT_NE(last.find("<li class=\"gb-ended\""), std::string::npos);
  EXPECT_NE(last.find("The operator removed you from this forum."), std::string::npos);
  // The page that comes back later is told the same, and its line is given back.
  const std::string page = Say(ann, "after the kick");
  EXPECT_NE(page.find("The operator removed you from this forum."), std::string::npos);
  // The typed line comes back in the text box and the name in its field, so the visitor loses
  // nothing by being sent back to enter again.
  EXPECT_NE(page.find(">after the kick</textarea>"), std::string::npos);
  EXPECT_NE(page.find("name=\"UserName\" value=\"Ann\""), std::string::npos);
  EXPECT_EQ(StoredWithText("after the kick"), 0u);
  EXPECT_EQ(Listen(ann), 0u);
  EXPECT_NE(Sent(lastSlot).find("The operator removed you from this forum."), std::string::npos);
}

TEST_F(ConversationTest, RestartKeepsSessionsAndStreamsShutdownClosesThem) {
  Visitor ann = Enter("Ann");
  Visitor bob = Enter("Bob");
  const std::uint64_t a = Listen(ann);
  const std::uint64_t b = Listen(bob);
  // A restart renews the stores but leaves participants, keys and streams in place. Ann's old key
  // still posts below, and Bob's stream, opened before the restart, still receives.
  InitializeServer(server);
  EXPECT_TRUE(streams.closed.empty());
  EXPECT_EQ(OpenListenerCount(server), 2u);
  EXPECT_EQ(server.state.CurrentVisitors, 2);
  Say(ann, "after the restart");
  EXPECT_EQ(StoredWithText("after the restart"), 1u);
  EXPECT_NE(streams.written[b].find("after the restart"), std::string::npos);

  panel.shutdown = true;
  // The ticked shutdown does not close the streams by itself; the next housekeeping tick does.
  HousekeepingTick(server);
  EXPECT_EQ(streams.closed, (std::set<std::uint64_t>{a, b}));
  EXPECT_EQ(OpenListenerCount(server), 0u);
}

TEST_F(ConversationTest, QuietStreamsGetAHeartbeat) {
  Visitor ann = Enter("Ann");
  const std::uint64_t stream = Listen(ann);
  // Nothing is sent after 15 quiet seconds, but at 20 the heartbeat goes out. At 25 only 5 seconds
  // have passed since it, so there is no second one. It is an empty HTML comment and shows nothing
  // on the page.
  clock.now += 15;
  HousekeepingTick(server);
  EXPECT_EQ(Count(streams.written[stream], "<!-- -->"), 0u);
  clock.now += 5;
  HousekeepingTick(server);
  EXPECT_EQ(Count(streams.written[stream], "<!-- -->"), 1u);
  clock.now += 5;
  HousekeepingTick(server);
  EXPECT_EQ(Count(streams.written[stream], "<!-- -->"), 1u);
}

TEST_F(ConversationTest, AnOpenStreamKeepsItsParticipantAClosedTabLeaves) {
  server.settings.IdleLimit = 120;
  Visitor ann = Enter("Ann");
  const std::uint64_t stream = Listen(ann);
  // Five times the idle limit goes by without a post, and the open stream alone keeps Ann in the
  // forum.
  clock.now += 600;
  HousekeepingTick(server);
  EXPECT_EQ(server.state.ForumParticipants[0].Count, 1);
  EXPECT_NE(Say(ann, "still here").find("still here"), std::string::npos);
  EXPECT_EQ(StoredWithText("still here"), 1u);

  // Once the stream closes and nothing is posted, the tab is taken as gone.
  ListenerStreamClosed(server, stream);
  // At exactly 30 seconds after the stream closed she is still kept; one second more and she is
  // taken out. Until then a reload has time to open a new stream.
  clock.now += 30;
  HousekeepingTick(server);
  EXPECT_EQ(server.state.ForumParticipants[0].Count, 1);
  clock.now += 1;
  HousekeepingTick(server);
  EXPECT_EQ(server.state.ForumParticipants[0].Count, 0);
  EXPECT_EQ(StoredWithText("...has left the Forum"), 1u);
  // The message names the 30 seconds that applied here and not the idle limit of 120.
  EXPECT_NE(Say(ann, "back").find("You were away longer than 30 seconds."), std::string::npos);
}

TEST_F(ConversationTest, TheOperatorsPostReachesTheStreams) {
  Visitor ann = Enter("Ann");
  const std::uint64_t stream = Listen(ann);
  // The operator's markup reaches the stream as typed, with its tags not escaped.
  AdministratorPost(server, 0, "Administrator", "<b>Welcome</b> all");
  EXPECT_NE(streams.written[stream].find("<b>Welcome</b> all"), std::string::npos);
}

}  // namespace
}  // namespace gabbleton::testing
