/*
 * Each accepted ban is stored as canonical text in entries_, as bits at the same position in
 * networks_, and as text in listed_ for the duplicate check. Add and Remove change all three and
 * mark the ranges stale; Covers calls Rebuild before it searches stale ranges. Lists and WiderBan
 * never touch the ranges, so they need no rebuild.
 */
#include "net/ban_list.h"

#include <algorithm>

namespace gabbleton {

namespace {

std::uint64_t BigEndian(const std::uint8_t* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// The mask of a prefix of `length` bits in a number of `bits` bits.
std::uint64_t Mask(int length, int bits) {
  // Rebuild passes length - 64 for the low half of an IPv6 address, so a /48 arrives here as -16
  // and gets an empty mask.
  if (length <= 0) return 0;
  // Shifting a 64-bit number by 64 is undefined, hence the separate case. Mask(24, 32) clears the
  // low 8 bits of 0xFFFFFFFF and gives 0xFFFFFF00.
  const std::uint64_t all = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  if (length >= bits) return all;
  return all & ~((std::uint64_t{1} << (bits - length)) - 1);
}

std::uint32_t FourKey(const Network& address) {
  return static_cast<std::uint32_t>(BigEndian(address.bytes.data(), 4));
}

std::pair<std::uint64_t, std::uint64_t> SixKey(const Network& address) {
  return {BigEndian(address.bytes.data(), 8), BigEndian(address.bytes.data() + 8, 8)};
}

// Sorts the ranges and merges those that overlap: networks either nest or
// are apart, so what is left is disjoint and ordered by first address.
template <typename Range>
void Merge(std::vector<Range>& ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
  std::size_t kept = 0;
  for (const Range& range : ranges) {
    if (kept > 0 && !(ranges[kept - 1].last < range.first)) {
      ranges[kept - 1].last = std::max(ranges[kept - 1].last, range.last);
    } else {
      ranges[kept++] = range;
    }
  }
  ranges.resize(kept);
}

template <typename Range, typename Key>
bool InRanges(const std::vector<Range>& ranges, const Key& key) {
  // Needs the sorted, disjoint ranges Merge leaves: only the last range starting at or before the
  // key can hold it.
  auto after = std::upper_bound(ranges.begin(), ranges.end(), key,
                                [](const Key& k, const Range& range) { return k < range.first; });
  if (after == ranges.begin()) return false;
  return !(std::prev(after)->last < key);
}

// Whether the first `length` bits of two addresses agree.
bool SamePrefix(const Network& a, const Network& b, int length) {
  for (std::size_t i = 0; length > 0; ++i, length -= 8) {
    // The cast keeps the low byte: with 3 bits left, 0xFF00 >> 3 is 0x1FE0, giving 0xE0.
    const auto mask = static_cast<std::uint8_t>(0xFF00 >> std::min(length, 8));
    if (((a.bytes[i] ^ b.bytes[i]) & mask) != 0) return false;
  }
  return true;
}

}  // namespace

BanList::BanList(std::initializer_list<std::string> bans) {
  for (const std::string& ban : bans) Add(ban);
}

BanList::BanList(const std::vector<std::string>& bans) {
  for (const std::string& ban : bans) Add(ban);
}

bool BanList::Add(std::string_view ban) {
  BanReading reading = ReadBan(ban);
  if (reading.fault != BanFault::None || listed_.contains(reading.text)) return false;
  // The set takes its copy before the next line moves the text away.
  listed_.insert(reading.text);
  entries_.push_back(std::move(reading.text));
  networks_.push_back(reading.network);
  stale_ = true;
  return true;
}

bool BanList::Remove(std::string_view ban) {
  const BanReading reading = ReadBan(ban);
  if (reading.fault != BanFault::None || listed_.erase(reading.text) == 0) return false;
  const auto at = std::find(entries_.begin(), entries_.end(), reading.text);
  // The position is worked out from `at`, so this comes before the erase that invalidates it.
  networks_.erase(networks_.begin() + (at - entries_.begin()));
  entries_.erase(at);
  stale_ = true;
  return true;
}

void BanList::clear() { *this = BanList(); }

bool BanList::Lists(std::string_view ban) const {
  const BanReading reading = ReadBan(ban);
  return reading.fault == BanFault::None && listed_.contains(reading.text);
}

void BanList::Rebuild() const {
  four_.clear();
  six_.clear();
  for (const Network& network : networks_) {
    if (network.ipv6) {
      const auto [high, low] = SixKey(network);
      const std::uint64_t highMask = Mask(network.length, 64);
      const std::uint64_t lowMask = Mask(network.length - 64, 64);
      // Setting every bit outside the mask gives the last address; a /48 leaves the whole low half
      // free, from 0 to all ones.
      six_.push_back({{high & highMask, low & lowMask}, {high | ~highMask, low | ~lowMask}});
    } else {
      const auto mask = static_cast<std::uint32_t>(Mask(network.length, 32));
      const std::uint32_t first = FourKey(network) & mask;
      four_.push_back({first, first | ~mask});
    }
  }
  Merge(four_);
  Merge(six_);
  stale_ = false;
}

bool BanList::Covers(std::string_view address) const {
  if (entries_.empty()) return false;
  const std::optional<Network> bits = AddressBits(address);
  if (!bits) return false;
  if (stale_) Rebuild();
  return bits->ipv6 ? InRanges(six_, SixKey(*bits)) : InRanges(four_, FourKey(*bits));
}

std::string BanList::WiderBan(std::string_view ban) const {
  const BanReading reading = ReadBan(ban);
  if (reading.fault != BanFault::None) return {};
  const Network& inner = reading.network;
  for (std::size_t i = 0; i < networks_.size(); ++i) {
    const Network& outer = networks_[i];
    // A longer prefix cannot hold a shorter one, and the text comparison keeps a ban from being
    // reported as its own wider ban.
    if (outer.ipv6 != inner.ipv6 || outer.length > inner.length || entries_[i] == reading.text) continue;
    if (SamePrefix(outer, inner, outer.length)) return entries_[i];
  }
  return {};
}

}  // namespace gabbleton
