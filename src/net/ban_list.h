// The [Banned] list: addresses and networks, in the order the operator gave
// them, with the index that tells whether a visitor falls under any of them.
// A visitor is looked up at every accept, so the lookup must not grow with
// the list: the bans are kept as sorted, disjoint address ranges and found
// by a binary search. The list owns its index, so no change can leave the
// index behind; the index is rebuilt at the first lookup after a change, so
// that loading thousands of bans sorts once.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "net/address_text.h"

namespace gabbleton {

class BanList {
 public:
  using value_type = std::string;
  using const_iterator = std::vector<std::string>::const_iterator;
  using iterator = const_iterator;

  BanList() = default;
  // Each text as Add takes it; those that are no ban are left out.
  BanList(std::initializer_list<std::string> bans);
  BanList(const std::vector<std::string>& bans);  // NOLINT: a list of texts reads as one

  // Adds a ban in any form ReadBan reads, kept in its canonical text; false
  // when the text is no ban or the ban is listed already.
  bool Add(std::string_view ban);
  // Removes a listed ban, given in any form ReadBan reads; false when it is
  // not listed. A ban covered by a wider one is removed all the same.
  bool Remove(std::string_view ban);
  void clear();

  // Whether the ban (any form ReadBan reads) is listed as such.
  bool Lists(std::string_view ban) const;
  // Whether the address, in any form CanonicalAddress reads, falls under a
  // listed address or network.
  bool Covers(std::string_view address) const;
  // The first listed network, other than the ban itself, that holds all of
  // the ban (an address or a network); empty when none does. For the
  // operator's commands: it reads the whole list.
  std::string WiderBan(std::string_view ban) const;

  const std::vector<std::string>& Entries() const { return entries_; }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  bool operator==(const BanList& other) const { return entries_ == other.entries_; }
  bool operator==(const std::vector<std::string>& other) const { return entries_ == other; }

 private:
  // An IPv6 address as two numbers, the high half first, so that ranges sort.
  using Six = std::pair<std::uint64_t, std::uint64_t>;
  template <typename Key>
  struct Range {
    Key first;
    Key last;
  };

  void Rebuild() const;

  std::vector<std::string> entries_;
  std::vector<Network> networks_;  // entries_ in binary, same order
  std::unordered_set<std::string> listed_;
  // The index: both families' bans merged into disjoint ranges, by first address.
  mutable bool stale_ = false;
  mutable std::vector<Range<std::uint32_t>> four_;
  mutable std::vector<Range<Six>> six_;
};

}  // namespace gabbleton
