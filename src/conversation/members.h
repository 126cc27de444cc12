// Members of conversation mode: names kept for people who hold a password,
// some of them moderators. Only an Argon2id hash of each password is kept,
// in the history file when there is one, else in the [Members] section of
// the settings file. A member's name, and every name that folds to it,
// enters only with the password.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "history/history_store.h"
#include "server/server.h"

namespace gabbleton {

// A member: the name as given, whether a moderator, and an Argon2id hash of
// the password, never the password. Kept under the folded form of the
// name, so two names that read the same are one member.
struct KeptMember {
  std::string Folded;
  std::string Name;
  bool Moderator = false;
  std::string Hash;
};

// Where the history file keeps its members: an interface of its own beside
// HistoryStore, which the SQLite history offers too, so that stores without
// members (the tests' fakes) need not know of them.
class MemberStore {
 public:
  virtual ~MemberStore() = default;
  // Each committed when it returns true; false when the database did not
  // take it (Problem() says why).
  virtual bool KeepMember(const KeptMember& member) = 0;  // replaces one of its Folded name
  virtual bool ForgetMember(const std::string& folded) = 0;
  // Every member, by name; a read that fails gives what it had and sets Problem().
  virtual std::vector<KeptMember> Members() = 0;
  virtual std::string Problem() const = 0;
};

// A password's hash as libsodium's crypto_pwhash_str makes it (Argon2id at
// the interactive limits, its salt and limits inside the string); nothing
// when the hash could not be made (memory refused). About 0.1 s and 64 MB:
// never on the loop's thread for a visitor.
std::optional<std::string> HashPassword(std::string_view password);

// Whether the password is the one the hash was made of. A hash that is not
// one of ours, or is damaged, matches no password.
bool VerifyPassword(const std::string& hash, std::string_view password);

// Whether the text is an Argon2id hash string, as a ctl client sends one.
bool IsPasswordHash(std::string_view hash);

// The [Members] section of the settings file: one line per member,
// "Member=NAME:moderator:HASH" or "Member=NAME:member:HASH". A hash holds no
// colon, so the name may.
inline constexpr std::string_view MembersSectionName = "Members";
inline constexpr std::string_view MemberKey = "Member=";
std::string MemberLineText(const KeptMember& member);
// The member a line (without its line end) names; nothing when it is not a
// member line as written above.
std::optional<KeptMember> ReadMemberLine(std::string_view line);
// The members of a settings text's [Members] sections, in file order.
std::vector<KeptMember> MembersOfSettingsText(std::string_view text);
// The settings text with its [Members] sections (headers and lines) taken
// out, and the members' section put at its end (none when there are none).
std::string WithMembersSection(std::string_view text, const std::vector<KeptMember>& members);

// Writes the members into the settings file's [Members] section, the rest
// of the file as it was, through the same replacing write as Save. Defined
// with the settings file's writing; false, and the panel told why, when the
// file was not written.
bool SaveMembersSection(const std::vector<KeptMember>& members, OperatorPanel& panel);
// The members in the settings file as it is now.
std::vector<KeptMember> MembersInSettingsFile();

// Every member, from wherever the server keeps them; nothing, and `problem`
// set, when the history file could not be read.
std::optional<std::vector<KeptMember>> LoadMembers(Server& server, std::string& problem);
// The member whose name the given name folds to, if any.
std::optional<KeptMember> MemberNamed(const std::vector<KeptMember>& members, std::string_view name);
// Why a name (trimmed, as TrimmedName gives it) cannot be a member's, in
// words, or empty when it can: it must be a name a visitor can enter under,
// within the entry form's length. Shared by every place that adds members.
std::string MemberNameRefusal(std::string_view name, bool utf8Pages = true);
// The words for a name that is a member's already, or reads the same as one.
std::string AlreadyMemberText(const KeptMember& existing, std::string_view name);

// Adds or replaces a member (by its folded name), or takes one out; empty
// when done, otherwise why not.
std::string KeepMember(Server& server, const KeptMember& member);
std::string ForgetMember(Server& server, std::string_view name);

// Password tries at entry, per visitor network (NetworkOf): at most
// EntryTriesPerMinute in any 60 seconds.
inline constexpr int EntryTriesPerMinute = 5;
inline constexpr std::int64_t EntryTryWindow = 60;
struct EntryTries {
  std::unordered_map<std::string, std::vector<DateTime>> ByNetwork;  // oldest first
};
// Counts a try from the network at `now` and gives 0; when the network has
// had its tries in the last minute, counts nothing and gives the seconds
// until it may try again. Networks whose tries are all older than a minute
// are forgotten as the table grows.
std::int64_t CountEntryTry(EntryTries& tries, const std::string& network, DateTime now);

}  // namespace gabbleton
