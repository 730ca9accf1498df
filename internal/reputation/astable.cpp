/*
 * Turns the lines of a tab-separated dump into two range vectors, one per address family, and
 * answers lookups on them by binary search. AddLine appends ranges in whatever order they come,
 * with names held once in a shared vector; Finish sorts both vectors, and the search in find
 * relies on that order. The name and country views in a result point into the table and last only
 * as long as it does.
 */
#include "internal/reputation/astable.h"

#include <algorithm>

#include "internal/geo/geo.h"

namespace reputation {

std::optional<uint32_t> ParseUint32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so v is below 2^32 before the next multiplication and 64 bits
    // cannot overflow: 4294967296 is refused at its last digit.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

template <class Addr>
std::optional<ASInfo> ASTable::find(const std::vector<Range<Addr>>& ranges, Addr a) const {
  // The first range that does not end below a is the only candidate. With ranges 0-127 and
  // 200-255, address 150 finds the second, whose start lies above it: no match.
  auto it = std::lower_bound(ranges.begin(), ranges.end(), a,
                             [](const Range<Addr>& r, Addr x) { return r.end < x; });
  if (it == ranges.end() || it->start > a) return std::nullopt;
  std::string_view country;
  if (it->country[0] != 0) country = std::string_view(it->country.data(), 2);
  return ASInfo{it->asn, names_[it->name], country};
}

std::optional<ASInfo> ASTable::Lookup(const common::IP& ip) const {
  common::IP a = ip.unmap();
  return a.is4() ? find(v4_, a.value4()) : find(v6_, a.value6());
}

uint32_t ASTableBuilder::intern(std::string_view name) {
  auto [it, fresh] = nameIndex_.try_emplace(std::string(name), 0);
  if (fresh) {
    it->second = static_cast<uint32_t>(t_.names_.size());
    t_.names_.emplace_back(name);
  }
  return it->second;
}

void ASTableBuilder::AddLine(std::string_view line) {
  // The first five fields; the name (the fifth) stays untrimmed, further fields are ignored.
  std::string_view f[5];
  size_t n = 0;
  for (size_t pos = 0; n < 5;) {
    size_t tab = line.find('\t', pos);
    f[n++] = line.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos);
    if (tab == std::string_view::npos) break;
    pos = tab + 1;
  }
  if (n < 5) return;
  auto asn = ParseUint32(f[2]);
  auto first = common::ParseIP(f[0]);
  auto last = common::ParseIP(f[1]);
  if (!asn || !first || !last || first->is4() != last->is4()) return;
  std::array<char, 2> country{0, 0};
  if (std::string cc = geo::Normalize(f[3]);
      cc.size() == 2 && cc[0] >= 'A' && cc[0] <= 'Z' && cc[1] >= 'A' && cc[1] <= 'Z')
    country = {cc[0], cc[1]};
  // Interned after the checks, so a skipped line leaves no name behind.
  uint32_t idx = intern(f[4]);
  if (first->is4())
    t_.v4_.push_back({first->value4(), last->value4(), *asn, idx, country});
  else
    t_.v6_.push_back({first->value6(), last->value6(), *asn, idx, country});
}

ASTable ASTableBuilder::Finish() && {
  auto byEnd = [](const auto& a, const auto& b) { return a.end < b.end; };
  std::sort(t_.v4_.begin(), t_.v4_.end(), byEnd);
  std::sort(t_.v6_.begin(), t_.v6_.end(), byEnd);
  t_.v4_.shrink_to_fit();
  t_.v6_.shrink_to_fit();
  nameIndex_.clear();
  return std::move(t_);
}

}  // namespace reputation
