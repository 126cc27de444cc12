// The forum room: form fields, message store, participants, admission, chat exchange.
//
// Who may enter a forum, beyond a free slot: no one under the operator's
// name, and no visitor address (an IPv6 address by its /64, as one host is
// given a whole /64) holding more than its share of a forum's participants,
// so a script cannot fill the table and lock newcomers out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/server.h"

namespace gabbleton {

inline constexpr int DefaultParticipantsPerAddress = 10;
// A conversation forum holds hundreds, and a school or an office behind one
// NAT may bring a class at once.
inline constexpr int DefaultConversationParticipantsPerAddress = 25;
inline constexpr std::string_view AdministratorName = "Administrator";

// Whether two participant names are the same name: letter case (ASCII) and
// blanks around them do not count.
bool SameName(std::string_view a, std::string_view b);

// In conversation mode a name that reads as one present in the forum is in
// use, and one nobody could read is no name: the entry answers both as it
// answers the operator's name.
enum class Admission {
  Admitted,
  NameOfTheOperator,
  NameInUse = NameOfTheOperator,
  AddressHoldsItsShare
};

// Whether a newcomer with this name, from this visitor address, may take a
// slot in the forum; the participants from its network count against its
// share. A trusted proxy's own address has no share: behind it, the
// forwarded address counts. In conversation mode names are compared folded
// (FoldedName), with the forum's participants as with the operator's name.
Admission AdmitNewcomer(Server& server, std::int16_t forum, std::string_view name,
                        std::string_view address);

// Whether conversation pages are UTF-8 (Charset empty or utf-8): only then
// is a name that is not UTF-8 refused.
bool IsUtf8Charset(const ServerSettings& settings);

// ParticipantsPerAddress: empty gives 10 on the forum page and 25 in
// conversation mode; 0 means no limit.
int ParticipantsPerAddressCount(const ServerSettings& settings);

}  // namespace gabbleton
