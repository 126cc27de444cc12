#include "forum/flood_control.h"

#include <algorithm>
#include <charconv>

#include "common/text_forms.h"
#include "common/trim.h"

namespace gabbleton {

namespace {

std::optional<int> PositiveNumber(std::string_view text) {
  text = TrimSpaces(text);
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
  return value;
}

// Whether another post at `now` keeps `posts` (oldest first) within the
// limit; drops the posts that have left the window on the way.
bool WithinLimit(std::vector<DateTime>& posts, const FloodLimit& limit, DateTime now) {
  const auto stale = std::find_if(posts.begin(), posts.end(), [&](DateTime posted) {
    return SecondsBetween(posted, now) < limit.seconds;
  });
  posts.erase(posts.begin(), stale);
  return posts.size() < static_cast<std::size_t>(limit.posts);
}

}  // namespace

std::optional<FloodLimit> ReadFloodLimit(const ServerSettings& settings) {
  const std::string_view text = settings.FloodLimit;
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::optional<int> posts = PositiveNumber(text.substr(0, slash));
  const std::optional<int> seconds = PositiveNumber(text.substr(slash + 1));
  if (!posts || !seconds) return std::nullopt;
  return FloodLimit{*posts, *seconds};
}

bool AdmitPost(Server& server, Participant& poster, const std::string& address) {
  const std::optional<FloodLimit> limit = ReadFloodLimit(server.settings);
  if (!limit) return true;
  const DateTime now = server.clock.Now();
  std::vector<DateTime>& byAddress = server.state.PostsByAddress[address];
  const bool admitted = WithinLimit(poster.RecentPosts, *limit, now) &&
                        (address.empty() || WithinLimit(byAddress, *limit, now));
  if (admitted) {
    poster.RecentPosts.push_back(now);
    if (!address.empty()) byAddress.push_back(now);
  }
  if (byAddress.empty()) server.state.PostsByAddress.erase(address);
  if (!admitted) ++server.state.FloodRefusedPosts;
  return admitted;
}

std::string FloodNotice(const ServerSettings& settings) {
  const std::optional<FloodLimit> limit = ReadFloodLimit(settings);
  if (!limit) return {};
  return "Not stored: at most " + PlainText(limit->posts) + (limit->posts == 1 ? " message" : " messages") +
         " in " + PlainText(limit->seconds) + " seconds. Please wait a moment.";
}

void ForgetOldPosts(Server& server) {
  auto& byAddress = server.state.PostsByAddress;
  const std::optional<FloodLimit> limit = ReadFloodLimit(server.settings);
  if (!limit) {
    byAddress.clear();
    return;
  }
  const DateTime now = server.clock.Now();
  for (auto it = byAddress.begin(); it != byAddress.end();) {
    WithinLimit(it->second, *limit, now);
    it = it->second.empty() ? byAddress.erase(it) : std::next(it);
  }
}

}  // namespace gabbleton
