#pragma once
// The IP-to-AS table: address ranges with their autonomous system and country, sorted by end
// address so that a lookup is one binary search. AS names are stored once each.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/common/ipaddr.h"

namespace reputation {

struct ASInfo {
  uint32_t ASN = 0;
  std::string_view ASName;
  std::string_view Country;  // two letters or empty
};

class ASTable {
 public:
  // The range holding ip (an IPv4 address in the IPv4 ranges, any other in the IPv6 ranges).
  std::optional<ASInfo> Lookup(const common::IP& ip) const;
  size_t v4Size() const { return v4_.size(); }
  size_t v6Size() const { return v6_.size(); }

 private:
  friend class ASTableBuilder;
  template <class Addr>
  struct Range {
    Addr start;
    Addr end;
    uint32_t asn;
    uint32_t name;                // index into names_
    std::array<char, 2> country;  // both zero when unknown
  };
  template <class Addr>
  std::optional<ASInfo> find(const std::vector<Range<Addr>>& ranges, Addr a) const;

  std::vector<Range<uint32_t>> v4_;
  std::vector<Range<common::uint128>> v6_;
  std::vector<std::string> names_;
};

// Reads the tab-separated dump line by line: first address, last address, AS number, country,
// AS name. Lines that do not fit are skipped.
class ASTableBuilder {
 public:
  void AddLine(std::string_view line);
  size_t v4Count() const { return t_.v4_.size(); }
  // Sorts the ranges by end address and hands the table over.
  ASTable Finish() &&;

 private:
  uint32_t intern(std::string_view name);
  ASTable t_;
  std::unordered_map<std::string, uint32_t> nameIndex_;
};

// An unsigned decimal number of at most 32 bits: digits only, no sign.
std::optional<uint32_t> ParseUint32(std::string_view s);

}  // namespace reputation
