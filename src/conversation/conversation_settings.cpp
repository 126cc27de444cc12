#include "conversation/conversation_settings.h"

#include <algorithm>

#include "common/text_forms.h"
#include "common/trim.h"

namespace gabbleton {

namespace {

// A whole number of a setting's text, the default when the text is empty,
// and 0 for anything that is not above 0.
int SettingCount(const std::string& text, int fallback) {
  if (TrimSpaces(text).empty()) return fallback;
  const double value = LeadingNumber(text);
  if (!(value > 0)) return 0;
  return static_cast<int>(std::min(value, 1e9));
}

}  // namespace

bool ConversationOn(const ServerSettings& settings) {
  return LeadingNumber(settings.Conversation) == 1;
}

int ScrollbackCount(const ServerSettings& settings) {
  return std::clamp(SettingCount(settings.Scrollback, DefaultScrollback), 1, MostScrollback);
}

int StoreCapacity(const ServerSettings& settings) {
  const int messages = std::max<int>(settings.MaxMessages, 1);
  return ConversationOn(settings) ? std::max(messages, ScrollbackCount(settings)) : messages;
}

int MaxListenersCount(const ServerSettings& settings) {
  return SettingCount(settings.MaxListeners, DefaultMaxListeners);
}

int ListenersPerAddressCount(const ServerSettings& settings) {
  return SettingCount(settings.ListenersPerAddress, std::max(MaxListenersCount(settings) / 10, 4));
}

int ParticipantCapacity(const ServerSettings& settings) {
  if (!ConversationOn(settings)) return StoreSlots - 1;
  const int wanted = SettingCount(settings.MaxParticipants, DefaultMaxParticipants);
  return wanted < 1 ? DefaultMaxParticipants : std::min(wanted, MostConversationParticipants);
}

}  // namespace gabbleton
