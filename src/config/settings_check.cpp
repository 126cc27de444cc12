// The settings file checked line by line against the way LoadSettings reads
// it: a line it passes over, or reads otherwise than its writer meant, is a
// problem. A value is judged by what the code that uses it takes as meant:
// where that code would quietly fall back to a default, read a leading
// number out of a slip or stop the start, the value is named here.

#include "config/settings_check.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/trim.h"
#include "config/listen_settings.h"
#include "config/settings_file.h"
#include "conversation/conversation_settings.h"  // upward: Scrollback is checked against conversation mode's bound
#include "conversation/members.h"  // upward: a [Members] line is checked with the reading members keeps
#include "forum/admission.h"  // upward: forum names are compared as admission compares names
#include "net/address_text.h"
#include "stats/metrics.h"  // upward: MetricsAddress is checked with the listener's own reading

namespace gabbleton {

namespace {

// Keys and section names are short; longer texts are never near one.
constexpr std::size_t LongestCompared = 40;

// Edits (a letter added, dropped or changed) between two texts, letter case
// aside; LongestCompared + 1 when either text is longer than that.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  if (a.size() > LongestCompared || b.size() > LongestCompared) return LongestCompared + 1;
  std::array<std::size_t, LongestCompared + 1> row{};
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const bool same = LowerAscii(a[i - 1]) == LowerAscii(b[j - 1]);
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The candidate nearest the text when it is near enough to be a slip for it:
// two edits, or a quarter of the candidate's letters for a long one.
std::optional<std::string_view> Nearest(std::string_view text,
                                        const std::vector<std::string_view>& candidates) {
  std::optional<std::string_view> best;
  std::size_t bestDistance = LongestCompared + 1;
  for (const std::string_view candidate : candidates) {
    const std::size_t distance = EditDistance(text, candidate);
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  if (!best || bestDistance > std::max<std::size_t>(2, best->size() / 4)) return std::nullopt;
  return best;
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// A whole number written in digits alone (blanks around it aside), up to 18
// digits; nothing for any other text.
std::optional<std::int64_t> Digits(std::string_view text) {
  text = TrimBlanks(text);
  if (text.empty() || text.size() > 18 ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t number = 0;
  for (const char c : text) number = number * 10 + (c - '0');
  return number;
}

bool WholeIn(std::string_view value, std::int64_t least, std::int64_t most) {
  const std::optional<std::int64_t> number = Digits(value);
  return number && *number >= least && *number <= most;
}

std::string NumberRange(std::int64_t least, std::int64_t most) {
  return "is not a whole number from " + std::to_string(least) + " to " + std::to_string(most);
}

// What is wrong with a value, in words that follow `KEY "value" `; empty
// when the value is sound. `optional` values may be empty: the default.
using ValueFault = std::string (*)(std::string_view value);

template <std::int64_t Least, std::int64_t Most, bool EmptyIsDefault>
std::string CountFault(std::string_view value) {
  if (EmptyIsDefault && TrimBlanks(value).empty()) return {};
  return WholeIn(value, Least, Most) ? std::string() : NumberRange(Least, Most);
}

std::string LogSettingsFault(std::string_view value) {
  // Save writes the key empty when no option is selected.
  if (TrimBlanks(value).empty() || WholeIn(value, 0, 2)) return {};
  return "is not 0 (every log), 1 (user counts only) or 2 (no logs)";
}

std::string PortFault(std::string_view value) {
  try {
    ListeningPort(std::string(value));
    return {};
  } catch (const Failure&) {
    return "is not a port number: it must be a whole number from 0 to 65535";
  }
}

std::string ShowHostNameFault(std::string_view value) {
  if (WholeIn(value, 0, 2)) return {};
  return "is not 0 (clear), 1 (ticked) or 2 (greyed)";
}

std::string GmtAdjustFault(std::string_view value) {
  const bool control = std::any_of(value.begin(), value.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 && c != '\t';
  });
  return control ? "holds a control character, which would break every answer's Date header"
                 : "";
}

// An http:// or https:// address with a host and at most a port before its
// path, as links and the same-site rule read it.
std::string PublicUrlFault(std::string_view value) {
  const std::string_view url = TrimSpaces(value);
  if (url.empty()) return {};
  const std::size_t separator = url.find("://");
  std::string scheme;
  if (separator != std::string_view::npos) {
    for (const char c : url.substr(0, separator)) scheme.push_back(LowerAscii(c));
  }
  bool sound = scheme == "http" || scheme == "https";
  if (sound) {
    const std::string_view rest = url.substr(separator + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
      const std::size_t close = authority.find(']');
      host = authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1);
      if (close == std::string_view::npos) host = {};
      port = authority.substr(host.size());
    } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon);
    }
    const bool plainHost = !host.empty() && host.find_first_of(" \t@\\") == std::string_view::npos;
    const bool portSound = port.empty() || port == ":" ||
                           (port.front() == ':' && WholeIn(port.substr(1), 0, 65535));
    sound = plainHost && portSound;
  }
  return sound ? "" : "is not an http:// or https:// address with a host (for example "
                      "https://chat.example.org)";
}

// The first entry of a comma-separated list of addresses that is none.
std::optional<std::string_view> FirstNonAddress(std::string_view list, bool emptyEntriesCount) {
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view entry = TrimSpaces(list.substr(0, comma));
    if ((emptyEntriesCount || !entry.empty()) && !CanonicalAddress(entry)) return entry;
    if (comma == std::string_view::npos) return std::nullopt;
    list.remove_prefix(comma + 1);
  }
}

std::string TrustedProxyFault(std::string_view value) {
  // An empty entry matches no peer and does no harm.
  const auto entry = FirstNonAddress(value, false);
  return entry ? Quoted(*entry) + " is not an IPv4 or IPv6 address (networks are not read here)"
               : "";
}

std::string ListenAddressFault(std::string_view value) {
  if (TrimSpaces(value).empty()) return {};
  try {
    ListenAddresses(std::string(value));
    return {};
  } catch (const Failure&) {
    const auto entry = FirstNonAddress(value, true);
    return Quoted(entry.value_or(value)) + " is not an IPv4 or IPv6 address";
  }
}

std::string MetricsAddressFault(std::string_view value) {
  if (TrimSpaces(value).empty()) return {};
  try {
    ReadMetricsAddress(std::string(value));
    return {};
  } catch (const Failure&) {
    return "is not an address and port (for example 127.0.0.1:9101 or [::1]:9101)";
  }
}

// The charset goes into every Content-Type header, so it must be one token.
std::string CharsetFault(std::string_view value) {
  const std::string_view charset = TrimSpaces(value);
  const bool token = std::all_of(charset.begin(), charset.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
  return token ? "" : "is not a character set name such as utf-8 or iso-8859-1";
}

std::string ConversationFault(std::string_view value) {
  if (TrimBlanks(value).empty() || WholeIn(value, 0, 1)) return {};
  return "is not 0 (the forum page) or 1 (the conversation page)";
}

// "P/S", at most P messages in any S seconds, or 0: no limit.
std::string FloodLimitFault(std::string_view value) {
  const std::string_view text = TrimSpaces(value);
  if (text.empty()) return {};
  const std::size_t slash = text.find('/');
  const std::optional<std::int64_t> posts = Digits(TrimSpaces(text.substr(0, slash)));
  constexpr std::int64_t MostInt = 2147483647;
  if (slash == std::string_view::npos) {
    if (posts == 0) return {};
  } else if (posts && *posts <= MostInt && WholeIn(TrimSpaces(text.substr(slash + 1)), 1, MostInt)) {
    return {};
  }
  return "is not P/S (at most P messages in any S seconds, as 5/10) or 0 (no limit)";
}

struct ValueRule {
  std::string_view key;  // with its "="
  ValueFault fault;
};

// Keys not here (HTMLPath, LocalServerName, HistoryFile, RequestGrace) take
// any text.
constexpr ValueRule ValueRules[] = {
    {"LogSettings=", LogSettingsFault},
    {"PortNumber=", PortFault},
    {"MaxMessages=", CountFault<1, 32767, false>},
    {"ShowHostName=", ShowHostNameFault},
    {"IdleLimit=", CountFault<0, 32767, false>},
    {"GMTAdjust=", GmtAdjustFault},
    {"PublicURL=", PublicUrlFault},
    {"TrustedProxy=", TrustedProxyFault},
    {"Charset=", CharsetFault},
    {"MaxPerAddress=", CountFault<0, 1000000000, true>},
    {"Conversation=", ConversationFault},
    {"Scrollback=", CountFault<1, MostScrollback, true>},
    {"MaxListeners=", CountFault<0, 1000000000, true>},
    {"FloodLimit=", FloodLimitFault},
    {"ParticipantsPerAddress=", CountFault<0, 1000000, true>},
    {"HistoryLimit=", CountFault<0, 1000000000000000, true>},
    {"ListenAddress=", ListenAddressFault},
    {"MetricsAddress=", MetricsAddressFault},
    {"ListenersPerAddress=", CountFault<0, 1000000000, true>},
    {"MaxParticipants=", CountFault<1, MostConversationParticipants, true>},
};

std::string_view WithoutEquals(std::string_view key) { return key.substr(0, key.size() - 1); }

std::vector<std::string_view> GabbletonKeyNames() {
  std::vector<std::string_view> names;
  for (const std::string_view key : GabbletonKeys) names.push_back(WithoutEquals(key));
  return names;
}

// What the walk over the lines has seen so far.
struct CheckState {
  std::vector<SettingsProblem> problems;
  std::vector<std::pair<std::string_view, int>> keysSeen;  // key and its line
  std::vector<std::string> forums{"Main Forum"};           // position = forum id
  bool forumsFull = false;
  std::vector<std::string> members;  // folded names seen under [Members]
};

void Add(CheckState& state, const SettingsLine& line, std::string words) {
  state.problems.push_back({line.number, std::move(words)});
}

// A header whose name is a slip for a section the server reads: nothing
// under it is read.
void CheckHeader(CheckState& state, const SettingsLine& line) {
  if (line.section != SettingsSection::Other || line.sectionName == MembersSectionName) return;
  const auto near = Nearest(line.sectionName, {"Gabbleton", "Forums", "Banned", MembersSectionName});
  if (!near) return;
  Add(state, line,
      "section [" + std::string(line.sectionName) + "] is not read (did you mean [" +
          std::string(*near) + "]?); nothing under it is read");
}

void CheckMisplaced(CheckState& state, const SettingsLine& line, SettingsSection own) {
  const std::string where = line.section == SettingsSection::BeforeAny
                                ? std::string("before any section")
                                : "under [" + std::string(line.sectionName) + "]";
  Add(state, line,
      "line " + Quoted(KeyStart(line.text)) + " " + where + " is not read; it is read only under " +
          std::string(SectionText(own)));
}

void CheckGabbletonKey(CheckState& state, const SettingsLine& line) {
  const std::string_view start = KeyStart(line.text);
  const auto key = std::find_if(std::begin(GabbletonKeys), std::end(GabbletonKeys),
                                [&](std::string_view k) { return start.starts_with(k); });
  const std::string_view name = WithoutEquals(*key);
  const auto seen = std::find_if(state.keysSeen.begin(), state.keysSeen.end(),
                                 [&](const auto& entry) { return entry.first == name; });
  if (seen != state.keysSeen.end()) {
    Add(state, line,
        std::string(name) + " is given again; only the one on line " +
            std::to_string(seen->second) + " is read");
    return;
  }
  state.keysSeen.emplace_back(name, line.number);
  const std::string_view value = start.substr(key->size());
  for (const ValueRule& rule : ValueRules) {
    if (rule.key != *key) continue;
    const std::string fault = rule.fault(value);
    if (!fault.empty()) Add(state, line, std::string(name) + " " + Quoted(value) + " " + fault);
  }
}

// A forum line reads its name from the eleventh character whatever its
// number; a name listed again shares the history of its twin.
void CheckForumLine(CheckState& state, const SettingsLine& line) {
  if (state.forumsFull) return;
  const std::string_view forum = KeyStart(line.text);
  if (state.forums.size() >= static_cast<std::size_t>(MaxListedForums)) {
    state.forumsFull = true;
    Add(state, line,
        "forum line " + Quoted(forum) + " is past the " + std::to_string(MaxListedForums - 1) +
            " forums the list holds; it and every forum line after it are not read");
    return;
  }
  const bool named = forum.size() >= ForumNameOffset;
  const std::string name(named ? forum.substr(ForumNameOffset) : std::string_view());
  if (!HasThreeDigitNumber(forum)) {
    Add(state, line,
        "forum line " + Quoted(forum) + " has no three-digit number; " +
            (named ? "its name is read from the eleventh character: " + Quoted(name)
                   : std::string("it is too short to hold a name")));
  }
  if (!named) return;
  const std::size_t id = state.forums.size();
  for (std::size_t earlier = 0; earlier < id; ++earlier) {
    if (!SameName(name, state.forums[earlier])) continue;
    Add(state, line,
        "forum " + Quoted(name) + " is listed again (as forum " + std::to_string(id) +
            ", after forum " + std::to_string(earlier) +
            "); both show the same history, so give each forum a name of its own");
    break;
  }
  state.forums.push_back(name);
}

void CheckBan(CheckState& state, const SettingsLine& line) {
  const std::string_view given = TrimSpaces(KeyStart(line.text).substr(AddressKey.size()));
  if (given.empty()) return;
  const BanReading ban = ReadBan(given);
  if (ban.fault == BanFault::NotAnAddress) {
    Add(state, line,
        "banned address " + Quoted(given) + " is not an IPv4 or IPv6 address; it is left out");
  } else if (ban.fault != BanFault::None) {
    Add(state, line,
        "banned address " + Quoted(given) + ": " + BanFaultWords(ban) + "; it is left out");
  }
}

// A line that starts with no key its section reads.
void CheckUnknownLine(CheckState& state, const SettingsLine& line) {
  const std::string_view start = KeyStart(line.text);
  const std::size_t equals = start.find('=');
  // Without an "=", the first word is the key meant.
  const std::string_view key =
      TrimBlanks(start.substr(0, equals != std::string_view::npos ? equals : start.find_first_of(" \t")));
  if (line.section == SettingsSection::Forums) {
    Add(state, line, "line " + Quoted(start) + " is not read: [Forums] holds only Forum#NNN=NAME lines");
    return;
  }
  if (line.section == SettingsSection::Banned) {
    const auto near = Nearest(key, {"Address"});
    Add(state, line,
        "line " + Quoted(start) + " is not read: [Banned] holds only Address= lines" +
            (near && equals != std::string_view::npos ? " (did you mean Address?)" : ""));
    return;
  }
  const auto near = Nearest(key, GabbletonKeyNames());
  if (equals == std::string_view::npos) {
    Add(state, line,
        "line " + Quoted(start) + " is not a KEY=VALUE setting; it is not read" +
            (near ? " (did you mean " + std::string(*near) + "=?)" : ""));
  } else if (near && *near == key) {
    Add(state, line,
        "key " + Quoted(start.substr(0, equals)) + " is not read: nothing may stand between " +
            std::string(key) + " and its \"=\"");
  } else {
    Add(state, line,
        "unknown key " + Quoted(start.substr(0, equals)) + " is not read" +
            (near ? " (did you mean " + std::string(*near) + "?)" : ""));
  }
}

bool IsBlankOrComment(std::string_view line) {
  const std::string_view text = TrimBlanks(line);
  return text.empty() || text.front() == ';' || text.front() == '#';
}

bool InMembers(const SettingsLine& line) {
  return line.section == SettingsSection::Other && line.sectionName == MembersSectionName;
}

// A [Members] line is read only as 'gabbleton ctl member add' writes it; a
// name given twice is one member, the later line's.
void CheckMemberLine(CheckState& state, const SettingsLine& line) {
  const std::string_view start = KeyStart(line.text);
  const std::optional<KeptMember> member = ReadMemberLine(start);
  if (!member) {
    // Quoted up to where a hash would start: the check's lines are shown and logged.
    const std::string_view shown = start.substr(0, std::min<std::size_t>(start.find('$'), 40));
    Add(state, line,
        "line " + Quoted(shown) +
            " is not read: [Members] holds only Member=NAME:member:HASH or "
            "Member=NAME:moderator:HASH lines, each with an Argon2id hash as "
            "'gabbleton ctl member add' writes it");
    return;
  }
  if (std::find(state.members.begin(), state.members.end(), member->Folded) != state.members.end()) {
    Add(state, line, "member " + Quoted(member->Name) + " is listed again; this later line holds");
  }
  state.members.push_back(member->Folded);
}

void CheckLine(CheckState& state, const SettingsLine& line) {
  if (line.header) {
    CheckHeader(state, line);
    return;
  }
  if (IsBlankOrComment(line.text)) return;
  if (InMembers(line)) {
    CheckMemberLine(state, line);
    return;
  }
  if (KeyStart(line.text).starts_with(MemberKey)) {
    Add(state, line,
        "line " + Quoted(MemberKey) + "... " +
            (line.section == SettingsSection::BeforeAny
                 ? std::string("before any section")
                 : "under [" + std::string(line.sectionName) + "]") +
            " is not read; it is read only under [Members]");
    return;
  }
  const std::optional<SettingsSection> own = KeySection(line.text);
  if (!own) {
    if (line.section != SettingsSection::Other) CheckUnknownLine(state, line);
    return;
  }
  const bool read = *own == SettingsSection::Gabbleton ? ReadsGabbletonKeys(line.section)
                    : *own == SettingsSection::Forums  ? ReadsForumLines(line.section)
                                                       : line.section == SettingsSection::Banned;
  if (!read) {
    CheckMisplaced(state, line, *own);
  } else if (*own == SettingsSection::Gabbleton) {
    CheckGabbletonKey(state, line);
  } else if (*own == SettingsSection::Forums) {
    CheckForumLine(state, line);
  } else {
    CheckBan(state, line);
  }
}

}  // namespace

std::vector<SettingsProblem> CheckSettingsText(std::string_view text) {
  CheckState state;
  // The file is read with spaces at either end passed over, as the loading
  // does.
  for (const SettingsLine& line : SettingsLines(TrimSpaces(text))) CheckLine(state, line);
  return std::move(state.problems);
}

std::string ProblemLine(std::string_view file, const SettingsProblem& problem) {
  std::string line = "gabbleton: " + std::string(file);
  if (problem.line > 0) line += ":" + std::to_string(problem.line);
  return line + ": " + problem.words;
}

int RunSettingsCheck(const std::string& file, std::ostream& out, std::ostream& err) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::status(file, error);
  if (status.type() == fs::file_type::not_found) {
    err << "gabbleton: " << file
        << ": no such file (the server would create it empty and start with every default)"
        << std::endl;
    return 1;
  }
  if (status.type() == fs::file_type::directory) {
    err << "gabbleton: " << file << ": cannot be read: it is a directory" << std::endl;
    return 2;
  }
  if (error) {
    err << "gabbleton: " << file << ": cannot be read: " << error.message() << std::endl;
    return 2;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    err << "gabbleton: " << file << ": cannot be read: " << std::strerror(errno) << std::endl;
    return 2;
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    err << "gabbleton: " << file << ": cannot be read: " << std::strerror(errno) << std::endl;
    return 2;
  }
  const std::vector<SettingsProblem> problems = CheckSettingsText(text);
  for (const SettingsProblem& problem : problems) err << ProblemLine(file, problem) << "\n";
  if (problems.empty()) {
    out << "gabbleton: " << file << ": the settings are sound" << std::endl;
    return 0;
  }
  err << "gabbleton: " << file << ": " << problems.size()
      << (problems.size() == 1 ? " problem" : " problems") << std::endl;
  return 1;
}

}  // namespace gabbleton
