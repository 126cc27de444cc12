#include "forum/admission.h"

#include <algorithm>

#include "common/text_forms.h"
#include "common/trim.h"
#include "conversation/conversation_settings.h"  // upward: admission differs in conversation mode
#include "conversation/names.h"  // upward: conversation mode's name rules refuse a name at the door
#include "net/address_text.h"
#include "net/trusted_proxy.h"

namespace gabbleton {

namespace {

// Whether an address lies in a network as NetworkOf writes it; an IPv4
// address is its own network, so only IPv6 ones need working out.
bool InNetwork(const std::string& address, const std::string& network) {
  if (address.find(':') == std::string::npos) return address == network;
  return network.ends_with("/64") && NetworkOf(address) == network;
}

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
  a = TrimBlanks(a);
  b = TrimBlanks(b);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

int ParticipantsPerAddressCount(const ServerSettings& settings) {
  if (TrimSpaces(settings.ParticipantsPerAddress).empty()) {
    return ConversationOn(settings) ? DefaultConversationParticipantsPerAddress
                                    : DefaultParticipantsPerAddress;
  }
  const double value = LeadingNumber(settings.ParticipantsPerAddress);
  if (!(value > 0)) return 0;
  return static_cast<int>(std::min(value, 1e6));
}

namespace {

// Conversation mode reads names as people do: a variant in case, in
// Unicode form or with invisible characters is the same name.
Admission ConversationName(const Server& server, std::int16_t forum, std::string_view name) {
  const std::string folded = FoldedName(name);
  if (folded == FoldedName(AdministratorName)) return Admission::NameOfTheOperator;
  if (!NameRefusal(TrimmedName(name), IsUtf8Charset(server.settings)).empty()) {
    return Admission::NameInUse;
  }
  if (forum < 0 || static_cast<std::size_t>(forum) >= server.state.ForumParticipants.size()) {
    return Admission::Admitted;
  }
  for (const Participant& p : server.state.ForumParticipants[forum].Slots) {
    if (!p.NameText.empty() && !p.Name.empty() && FoldedName(p.Name) == folded) {
      return Admission::NameInUse;
    }
  }
  return Admission::Admitted;
}

}  // namespace

bool IsUtf8Charset(const ServerSettings& settings) {
  const std::string_view charset = TrimSpaces(settings.Charset);
  if (charset.empty()) return true;  // conversation pages say utf-8 then
  std::string lower;
  for (const char c : charset) {
    if (c != '-' && c != '_') lower.push_back(LowerAscii(c));
  }
  return lower == "utf8";
}

Admission AdmitNewcomer(Server& server, std::int16_t forum, std::string_view name,
                        std::string_view address) {
  if (ConversationOn(server.settings)) {
    if (const Admission named = ConversationName(server, forum, name);
        named != Admission::Admitted) {
      return named;
    }
  } else if (SameName(name, AdministratorName)) {
    return Admission::NameOfTheOperator;
  }
  const int share = ParticipantsPerAddressCount(server.settings);
  if (share == 0 || address.empty() || IsTrustedProxy(server.settings, std::string(address))) {
    return Admission::Admitted;
  }
  if (forum < 0 || static_cast<std::size_t>(forum) >= server.state.ForumParticipants.size()) {
    return Admission::Admitted;  // the registry reports the bad id itself
  }
  const std::string network = NetworkOf(address);
  int held = 0;
  for (const Participant& p : server.state.ForumParticipants[forum].Slots) {
    if (!p.NameText.empty() && InNetwork(p.Address, network)) ++held;
  }
  return held >= share ? Admission::AddressHoldsItsShare : Admission::Admitted;
}

}  // namespace gabbleton
