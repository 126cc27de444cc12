#include "conversation/members.h"

#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/trim.h"
#include "config/settings_file.h"
#include "conversation/names.h"
#include "forum/form_fields.h"

namespace gabbleton {

namespace {

constexpr std::string_view ModeratorRole = "moderator";
constexpr std::string_view MemberRole = "member";

// Beyond this many networks in the table, those with no try in the last
// minute are dropped, so a crowd of addresses cannot grow it for ever.
constexpr std::size_t TriesTableBound = 4096;

bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The section a header line starts, if it is one: "[Name]", blanks allowed.
std::optional<std::string_view> HeaderName(std::string_view line) {
  const std::string_view header = TrimBlanks(line);
  if (header.size() < 2 || header.front() != '[' || header.back() != ']') return std::nullopt;
  return TrimBlanks(header.substr(1, header.size() - 2));
}

// The text's lines, each without its line end (LF or CR LF).
std::vector<std::string_view> LinesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::optional<std::string> HashPassword(std::string_view password) {
  if (!SodiumReady()) return std::nullopt;
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return std::nullopt;
  }
  return std::string(hash);
}

bool VerifyPassword(const std::string& hash, std::string_view password) {
  if (!SodiumReady() || !IsPasswordHash(hash)) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

bool IsPasswordHash(std::string_view hash) {
  // Only Argon2id strings, and none longer than libsodium writes: a damaged
  // or foreign string never reaches the verifier's memory limits unchecked.
  constexpr std::string_view Prefix = "$argon2id$";
  if (!hash.starts_with(Prefix) || hash.size() >= crypto_pwhash_STRBYTES) return false;
  for (const char c : hash) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '$' || c == '=' || c == ',' || c == '+' || c == '/';
    if (!allowed) return false;
  }
  return true;
}

std::string MemberLineText(const KeptMember& member) {
  std::string line(MemberKey);
  line.append(member.Name).append(":");
  line.append(member.Moderator ? ModeratorRole : MemberRole).append(":").append(member.Hash);
  return line;
}

std::optional<KeptMember> ReadMemberLine(std::string_view line) {
  std::string_view rest = TrimBlanks(line);
  if (!rest.starts_with(MemberKey)) return std::nullopt;
  rest.remove_prefix(MemberKey.size());
  const std::size_t hashColon = rest.rfind(':');
  if (hashColon == std::string_view::npos || hashColon == 0) return std::nullopt;
  const std::size_t roleColon = rest.rfind(':', hashColon - 1);
  if (roleColon == std::string_view::npos) return std::nullopt;
  const std::string_view role = rest.substr(roleColon + 1, hashColon - roleColon - 1);
  const std::string_view hash = rest.substr(hashColon + 1);
  const std::string name = TrimmedName(rest.substr(0, roleColon));
  if ((role != ModeratorRole && role != MemberRole) || !IsPasswordHash(hash) || name.empty()) {
    return std::nullopt;
  }
  return KeptMember{FoldedName(name), name, role == ModeratorRole, std::string(hash)};
}

std::vector<KeptMember> MembersOfSettingsText(std::string_view text) {
  std::vector<KeptMember> members;
  bool inMembers = false;
  for (const std::string_view line : LinesOf(text)) {
    if (const auto header = HeaderName(line)) {
      inMembers = *header == MembersSectionName;
      continue;
    }
    if (!inMembers) continue;
    if (auto member = ReadMemberLine(line)) {
      // A name given twice: the later line holds, as a later add would.
      std::erase_if(members, [&](const KeptMember& m) { return m.Folded == member->Folded; });
      members.push_back(std::move(*member));
    }
  }
  return members;
}

std::string WithMembersSection(std::string_view text, const std::vector<KeptMember>& members) {
  std::string kept;
  bool inMembers = false;
  for (const std::string_view line : LinesOf(text)) {
    if (const auto header = HeaderName(line)) inMembers = *header == MembersSectionName;
    if (inMembers) continue;
    kept.append(line).append("\r\n");
  }
  if (!members.empty()) {
    kept.append("[").append(MembersSectionName).append("]\r\n");
    for (const KeptMember& member : members) kept.append(MemberLineText(member)).append("\r\n");
  }
  return kept;
}

std::vector<KeptMember> MembersInSettingsFile() {
  std::ifstream file(SettingsFileName, std::ios::binary);
  if (!file) return {};
  std::ostringstream text;
  text << file.rdbuf();
  return MembersOfSettingsText(text.str());
}

namespace {

// The history file's members; nullptr for a store that keeps none.
MemberStore* MembersOfHistory(Server& server) {
  return dynamic_cast<MemberStore*>(server.history.get());
}

}  // namespace

std::optional<std::vector<KeptMember>> LoadMembers(Server& server, std::string& problem) {
  if (!server.history) return MembersInSettingsFile();
  MemberStore* store = MembersOfHistory(server);
  if (store == nullptr) return std::vector<KeptMember>();
  std::vector<KeptMember> members = store->Members();
  problem = store->Problem();
  if (members.empty() && !problem.empty()) return std::nullopt;
  return members;
}

std::optional<KeptMember> MemberNamed(const std::vector<KeptMember>& members, std::string_view name) {
  const std::string folded = FoldedName(name);
  for (const KeptMember& member : members) {
    if (member.Folded == folded) return member;
  }
  return std::nullopt;
}

std::string MemberNameRefusal(std::string_view name, bool utf8Pages) {
  if (name.empty()) return "a member needs a name";
  if (const std::string refusal = NameRefusal(name, utf8Pages); !refusal.empty()) {
    return "not a name a visitor can enter under: " + refusal;
  }
  if (name.size() > UserNameBound) {
    return "a name of at most " + std::to_string(UserNameBound) + " bytes, as the entry form takes";
  }
  return {};
}

std::string AlreadyMemberText(const KeptMember& existing, std::string_view name) {
  return "'" + existing.Name + "' is a member already" +
         (existing.Name == name ? "" : " (a name that reads the same)");
}

std::string KeepMember(Server& server, const KeptMember& member) {
  if (server.history) {
    MemberStore* store = MembersOfHistory(server);
    if (store == nullptr) return "this history file keeps no members";
    return store->KeepMember(member) ? std::string()
                                     : "the history file refused it: " + store->Problem();
  }
  std::vector<KeptMember> members = MembersInSettingsFile();
  std::erase_if(members, [&](const KeptMember& m) { return m.Folded == member.Folded; });
  members.push_back(member);
  return SaveMembersSection(members, server.panel) ? std::string()
                                                   : std::string("the settings file was not written");
}

std::string ForgetMember(Server& server, std::string_view name) {
  const std::string folded = FoldedName(name);
  if (server.history) {
    MemberStore* store = MembersOfHistory(server);
    if (store == nullptr) return "this history file keeps no members";
    return store->ForgetMember(folded) ? std::string()
                                       : "the history file refused it: " + store->Problem();
  }
  std::vector<KeptMember> members = MembersInSettingsFile();
  std::erase_if(members, [&](const KeptMember& m) { return m.Folded == folded; });
  return SaveMembersSection(members, server.panel) ? std::string()
                                                   : std::string("the settings file was not written");
}

std::int64_t CountEntryTry(EntryTries& tries, const std::string& network, DateTime now) {
  if (tries.ByNetwork.size() > TriesTableBound) {
    std::erase_if(tries.ByNetwork, [now](const auto& entry) {
      return entry.second.empty() || SecondsBetween(entry.second.back(), now) >= EntryTryWindow;
    });
  }
  std::vector<DateTime>& times = tries.ByNetwork[network];
  std::erase_if(times, [now](DateTime t) { return SecondsBetween(t, now) >= EntryTryWindow; });
  if (static_cast<int>(times.size()) >= EntryTriesPerMinute) {
    return std::max<std::int64_t>(1, EntryTryWindow - SecondsBetween(times.front(), now));
  }
  times.push_back(now);
  return 0;
}

}  // namespace gabbleton
