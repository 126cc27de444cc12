// The server's two records: ServerState (limits, stores, counters, the
// header prefix) and ServerSettings (what the operator edits and the
// settings file keeps). Every procedure takes the record it works on.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/text_forms.h"
#include "net/ban_list.h"

namespace gabbleton {

// Fixed bounds of the stores: forum ids 0..100, participant slots 0..100
// (a conversation-mode forum grows its slots up to MaxParticipants),
// connection slots 0..100 (0 is the listener).
inline constexpr int StoreForums = 101;
inline constexpr int StoreSlots = 101;
inline constexpr int MostConversationParticipants = 10000;
inline constexpr int ConnectionSlots = 101;

// project(VERSION) in CMakeLists.txt, the one place the version is written.
inline constexpr const char* ServerVersionText = GABBLETON_VERSION;

// How a conversation page shows a message: said, an action ("/me"), or
// private to one participant ("/msg").
enum class MessageKind : std::uint8_t { Said, Action, Private };

// One stored message of a forum (a position of the message store). The
// display is HTML: visitor pieces in it were escaped when it was built; the
// text is kept exactly as received.
struct StoredMessage {
  std::int32_t Number = 0;  // read back as LeadingNumber of its NumberText
  std::string Display;      // the HTML shown as the author
  std::string Text;         // exactly as received
  std::string XPrivate;
  std::string URL;
  bool FromOperator = false;  // the operator's own text is put into pages unescaped
  bool Removed = false;       // taken out by the operator: shown nowhere, its number kept
  // The text as the message rows show it, escaped once when the message is
  // stored; empty when that is Text itself (the operator's own text, or
  // text with nothing to escape), so most messages hold their text once.
  std::string ShownText{};
  // A private message's recipient's session id (the digest of its key):
  // only its author and its recipient see it. Kept beside the fields every
  // listing reads, so that walking a full store of them touches fewer lines
  // of memory.
  std::string PrivateTo{};
  // For conversation pages: when it was stored, its author's name as HTML
  // (no address, no decoration), how it is shown, the author's session id,
  // and a private message's recipient's name.
  DateTime Posted = ZeroDateTime;
  std::string AuthorHtml{};
  MessageKind Kind = MessageKind::Said;
  std::string AuthorId{};
  std::string RecipientHtml{};
};

// A forum's messages, oldest first: positions 1..count are indexes 0..count-1.
// Only stored messages take memory, so a large capacity costs nothing until
// the forum fills up.
using ForumMessageList = std::deque<StoredMessage>;

// One participant slot (1..100) of a forum. An empty NameText marks a free slot.
struct Participant {
  std::string NameText;  // user name, " [", remote address, "]"
  DateTime LastActivity = ZeroDateTime;
  DateTime Entry = ZeroDateTime;
  std::string UserAgent;
  std::string SexAge;

  // Conversation mode. The name as entered, the session key its pages must
  // carry (empty: none), its open streams and when the last of
  // them closed (the idle limit counts from the later of that and its last
  // exchange), and the page tokens that have stored a message, so a page
  // sent twice stores once.
  std::string Name{};
  std::string Key{};
  // A second key that opens only its streams: stream addresses end up in
  // proxies' access logs, which must not let anyone post as the participant.
  std::string ListenKey{};
  // The digests of the two keys. They name the participant in messages and
  // in the history file; a participant loaded from there has only these
  // until its page proves its key again.
  std::string Id{};
  std::string ListenId{};
  // The last activity the history file holds for it.
  DateTime KeptActivity = ZeroDateTime;

  // Where it entered from (the forwarded address behind a trusted proxy),
  // and when it last stored messages, for flood control.
  std::string Address{};
  std::vector<DateTime> RecentPosts{};
  // Its participant was kicked: the slot is free, and the pages that named
  // it store nothing until a newcomer takes it.
  bool Kicked = false;
  int Streams = 0;
  DateTime StreamClosed = ZeroDateTime;
  std::uint64_t PagesServed = 0;
  std::string EntryToken{};
  std::vector<std::string> StoredPages{};  // oldest first, a few at most
};

// A forum's participant registry: the figures of slot 0 and slots 1..100,
// or more in conversation mode, where slots are added as newcomers need them.
struct ForumRegistry {
  int Count = 0;        // registered participants
  std::string Peak;     // copy of the count text when the count rose above it
  std::string Table;    // the participants table as last built
  std::vector<Participant> Slots = std::vector<Participant>(StoreSlots);  // index 0 unused
};

// Whether the registry has slot `slot` (0 is the forum's summary).
inline bool HasSlot(const ForumRegistry& registry, std::int64_t slot) {
  return slot >= 0 && static_cast<std::size_t>(slot) < registry.Slots.size();
}

// Why a conversation-mode session ended, kept for a while under the digests
// of its keys, so that a page still carrying them is told why.
enum class SessionEnd : std::uint8_t { Kicked, Banned, Expired, Left };

struct EndedSession {
  SessionEnd Why = SessionEnd::Left;
  std::string Reason;  // as the page says it
  std::string Name;    // as entered, and the sex/age text, for the way back
  std::string SexAge;
  DateTime When = ZeroDateTime;
};

struct ServerState {
  // Limits, set by every initialization.
  std::int16_t MaxConnections = 0;
  std::int16_t MaxForums = 0;
  std::int16_t MaxParticipants = 0;

  // Connections and their figures.
  std::int32_t TotalConnections = 0;
  DateTime ServerStart = ZeroDateTime;
  std::array<DateTime, ConnectionSlots> ConnectTime{};
  std::array<std::string, ConnectionSlots> RequestBuffer;
  std::array<bool, ConnectionSlots> RequestProcessed{};  // a connection's request is handled once
  double TotalResponseTime = 0;  // seconds, over connections the peer closed
  double TotalBytesSent = 0;     // characters passed to SendResponse
  std::int64_t IntervalBytesSent = 0;
  DateTime IntervalStart = ZeroDateTime;

  // Forums.
  int MessageCapacity = 0;  // MaxMessages when the store was last shaped
  std::vector<ForumMessageList> ForumMessages;      // by forum id
  std::vector<ForumRegistry> ForumParticipants;     // by forum id
  std::array<std::string, StoreForums> ForumHeader;  // template kind 1
  std::array<std::string, StoreForums> ForumFooter;  // template kind 2
  std::string LoginHeader;
  std::string LoginFooter;

  // Visitors, kept by the participant registry.
  double TotalVisitors = 0;
  double TotalVisitorSeconds = 0;
  double CurrentVisitors = 0;

  // Conversation mode: sessions ended lately, by the digest of each key, and
  // the forum names the stores were last shaped for (a restart keeps each
  // forum's messages and participants with its name).
  std::unordered_map<std::string, EndedSession> EndedSessions;
  std::vector<std::string> StoredForumNames;

  // Flood control: when each visitor address last stored messages.
  std::unordered_map<std::string, std::vector<DateTime>> PostsByAddress;

  // Log lines that could not be written since start, and when that was
  // last told to the operator.
  std::int64_t LostLogLines = 0;
  DateTime LostLogLinesReported = ZeroDateTime;

  // Writes the history database did not take since start, and when that
  // was last told to the operator.
  std::int64_t HistoryWritesFailed = 0;
  DateTime HistoryFailureReported = ZeroDateTime;
  // The history file was removed and cannot be made again: posts are refused.
  bool HistoryLost = false;
  // Messages kept per forum since its oldest were last taken out.
  std::array<std::int32_t, StoreForums> KeptSinceTrim{};

  // Connections refused or dropped before they were served, by why, since
  // the program started (a restart keeps them): refused while Server
  // Shutdown is ticked, from a banned address, or from an address that holds
  // its share already; dropped for a request past every bound, for waiting
  // outside the slots longer than a slot's time limit, or to make room when
  // descriptors ran short.
  std::int64_t RefusedShutdown = 0;
  std::int64_t RefusedBanned = 0;
  std::int64_t RefusedAddressShare = 0;
  std::int64_t DroppedOversized = 0;
  std::int64_t DroppedWaitTimeout = 0;
  std::int64_t DroppedForDescriptors = 0;

  // Posts flood control did not store, since the program started.
  std::int64_t FloodRefusedPosts = 0;

  std::string ServerVersion;
  std::string HttpHeaderPrefix;
  std::int16_t FirstTickDone = 0;
};

// The twelve statistics texts, each named after the window label that shows
// it; "X" until the statistics update first writes them.
struct StatisticsDisplay {
  std::string ConnectionsPer = "X";
  std::string TotalConnectionCounter = "X";
  std::string CurrentVisitorCounter = "X";
  std::string PeakVisitorCount = "X";
  std::string AvgResponseCounter = "X";
  std::string TotalVisitorsCounter = "X";
  std::string TotalVisitorsTimeCounter = "X";
  std::string MegTransmittedCounter = "X";
  std::string BandWidthCounter = "X";
  std::string InstantBytesTransmitted = "X";
  std::string InstantBandwidthUsed = "X";
  std::string PeakBandwidthUsed = "X";
};

// Each field is what one window control shows; an edit is at once the value
// every procedure reads.
struct ServerSettings {
  int LogSetting = 2;  // 0 all, 1 user counts only, 2 no logs, -1 none selected
  std::string PortNumber = "8001";
  std::int16_t MaxMessages = 0;
  std::string MaxMessagesText = "25";  // the xMaxMessages box
  std::string HTMLPath = "\\";
  std::string LocalServerName;
  int ShowHostName = 1;  // check box state: 1 ticked, 0 clear, 2 greyed
  std::int16_t IdleLimit = 0;
  std::string IdleLimitText = "120";  // the xIdleLimit box
  std::string GMTAdjust = "-0600";
  bool Beeper = false;
  std::vector<std::string> ForumsList;  // position = forum id

  // Beyond the window's controls: opt-in keys of the settings file, each
  // empty until set and written by Save only when set.
  std::string PublicURL;      // replaces "http://" + server + ":" + port in links
  std::string TrustedProxy;   // addresses whose X-Forwarded-For is believed, comma-separated
  std::string Charset;        // parameter of every answer's Content-Type
  std::string RequestGrace;   // read and saved, no longer used: slots go to whole requests only
  std::string MaxPerAddress;  // slots one address may hold; empty: 32, 0: no limit
  BanList Banned;  // addresses and networks refused at connection
  std::string Conversation;   // "1": the conversation page; empty or 0: the forum page
  std::string Scrollback;     // messages a conversation page shows; empty: 50
  std::string MaxListeners;   // streams open at once; empty: 1000, 0: the frame refreshes
  std::string FloodLimit;     // "P/S": at most P messages in any S seconds; empty: no limit
  std::string ParticipantsPerAddress;  // of one forum, per address; empty: 10, 0: no limit
  std::string HistoryFile;    // the database the messages are kept in; empty: memory only
  std::string HistoryLimit;   // messages the database keeps per forum; empty: 10000, 0: all
  std::string ListenAddress;  // addresses to listen on, comma-separated; empty: every IPv4 address
  std::string MetricsAddress;  // address:port of the metrics and health listener; empty: none
  std::string ListenersPerAddress;  // streams one address may hold; empty: a tenth of MaxListeners
  std::string MaxParticipants;      // of one conversation-mode forum; empty: 500
};

// The forum list has room for forum ids 0..100.
inline constexpr int MaxListedForums = StoreForums;

}  // namespace gabbleton
