#include "forum/flood_control.h"

#include <algorithm>
#include <charconv>

#include "common/text_forms.h"
#include "common/trim.h"
#include "conversation/conversation_settings.h"  // upward: flood bounds differ in conversation mode
#include "forum/admission.h"
#include "net/address_text.h"
#include "net/trusted_proxy.h"

namespace gabbleton {

namespace {

std::optional<int> WholeNumber(std::string_view text) {
  text = TrimSpaces(text);
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// Whether another post at `now` keeps `posts` (oldest first) within `most`
// in the limit's window; drops the posts that have left the window on the way.
bool WithinLimit(std::vector<DateTime>& posts, std::int64_t most, int seconds, DateTime now) {
  const auto stale = std::find_if(posts.begin(), posts.end(), [&](DateTime posted) {
    return SecondsBetween(posted, now) < seconds;
  });
  posts.erase(posts.begin(), stale);
  return static_cast<std::int64_t>(posts.size()) < most;
}

std::string Messages(std::int64_t count) {
  return PlainText(count) + (count == 1 ? " message" : " messages");
}

}  // namespace

std::optional<FloodLimit> ReadFloodLimit(const ServerSettings& settings) {
  const std::string_view text = settings.FloodLimit;
  const std::size_t slash = text.find('/');
  const std::optional<int> posts = WholeNumber(text.substr(0, slash));
  if (posts == 0) return std::nullopt;  // "0", "0/S": the operator turned it off
  const std::optional<int> seconds =
      slash == std::string_view::npos ? std::nullopt : WholeNumber(text.substr(slash + 1));
  if (posts && seconds > 0) return FloodLimit{*posts, *seconds};
  // Empty or mistyped: a conversation forum stays protected.
  if (ConversationOn(settings)) return DefaultConversationFloodLimit;
  return std::nullopt;
}

std::int64_t NetworkFloodBudget(const ServerSettings& settings) {
  const std::optional<FloodLimit> limit = ReadFloodLimit(settings);
  if (!limit) return 0;
  return std::int64_t{limit->posts} * ParticipantsPerAddressCount(settings);
}

bool AdmitPost(Server& server, Participant& poster, const std::string& address) {
  const std::optional<FloodLimit> limit = ReadFloodLimit(server.settings);
  if (!limit) return true;
  const DateTime now = server.clock.Now();
  if (!WithinLimit(poster.RecentPosts, limit->posts, limit->seconds, now)) {
    ++server.state.FloodRefusedPosts;
    return false;
  }
  const std::int64_t budget = NetworkFloodBudget(server.settings);
  auto& byNetwork = server.state.PostsByAddress;
  if (budget > 0 && !address.empty() && !IsTrustedProxy(server.settings, address)) {
    const std::string network = NetworkOf(address);
    auto posts = byNetwork.find(network);
    if (posts == byNetwork.end() && byNetwork.size() < MostFloodNetworks) {
      posts = byNetwork.emplace(network, std::vector<DateTime>{}).first;
    }
    if (posts != byNetwork.end()) {
      if (!WithinLimit(posts->second, budget, limit->seconds, now)) {
        ++server.state.FloodRefusedPosts;
        return false;
      }
      posts->second.push_back(now);
    }
  }
  poster.RecentPosts.push_back(now);
  return true;
}

std::string FloodNotice(const ServerSettings& settings) {
  const std::optional<FloodLimit> limit = ReadFloodLimit(settings);
  if (!limit) return {};
  return "Not stored: at most " + Messages(limit->posts) + " in " + PlainText(limit->seconds) +
         " seconds. Please wait a moment.";
}

std::string FloodNotice(const Server& server, const Participant& poster) {
  const std::optional<FloodLimit> limit = ReadFloodLimit(server.settings);
  if (!limit) return {};
  if (poster.RecentPosts.size() >= static_cast<std::size_t>(limit->posts)) {
    return FloodNotice(server.settings);
  }
  return "Not stored: your address has sent " + Messages(NetworkFloodBudget(server.settings)) +
         " in " + PlainText(limit->seconds) +
         " seconds, the most one address may. Please wait a moment.";
}

void ForgetOldPosts(Server& server) {
  auto& byNetwork = server.state.PostsByAddress;
  const std::optional<FloodLimit> limit = ReadFloodLimit(server.settings);
  if (!limit || NetworkFloodBudget(server.settings) == 0) {
    byNetwork.clear();
    return;
  }
  const DateTime now = server.clock.Now();
  for (auto it = byNetwork.begin(); it != byNetwork.end();) {
    WithinLimit(it->second, 0, limit->seconds, now);
    it = it->second.empty() ? byNetwork.erase(it) : std::next(it);
  }
}

}  // namespace gabbleton
