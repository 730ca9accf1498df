/*
 * Keeps the stored blocklist and the in-memory sets of the reputation service in step. Two kinds
 * of row lie behind one interface: blocklist entries, and country blocks that the repository
 * handles through separate calls and that asEntry turns into entries of kind "country". Add and
 * Delete write to storage first and then call Sync, which reads both kinds again and hands over
 * complete lists, so memory follows storage and not the other way round.
 */
#include "internal/services/blocklist_service.h"

#include <algorithm>

#include "internal/common/ipaddr.h"
#include "internal/common/textutil.h"
#include "internal/geo/geo.h"
#include "internal/reputation/astable.h"
#include "internal/services/text_input.h"
#include "internal/storage/repositories/errors.h"

namespace services {

namespace {

// The kind that decides between the two sorts of row. A country block has no kind of its own, so
// asEntry adds this one.
constexpr std::string_view kCountry = "country";

// Accepts digits with or without one "AS" in any letter case: "as13335" and "13335" pass, while
// "ASAS1" leaves "AS1" and fails. digits is a view into upper, which therefore needs a name and
// must live as long.
bool validASN(std::string_view value) {
  const std::string upper = common::ToUpper(value);
  std::string_view digits = upper;
  if (digits.starts_with("AS")) digits.remove_prefix(2);
  return reputation::ParseUint32(digits).has_value();
}

// The gateway blocks an address that contains the fragment anywhere, so a very short one would hit
// many senders; at least three bytes are required.
bool validEmailFragment(std::string_view value) {
  return value.size() > 2 && value.find_first_of("\r\n ") == std::string_view::npos;
}

// Takes the block by value so that callers can move it in. The ID stays that of the country row,
// which is how Delete finds it later.
domain::BlocklistEntry asEntry(domain::CountryBlock b) {
  return domain::BlocklistEntry{.ID = b.ID,
                                .CreatedAt = b.CreatedAt,
                                .UpdatedAt = b.UpdatedAt,
                                .Kind = std::string(kCountry),
                                .Value = std::move(b.Value),
                                .Note = std::move(b.Note),
                                .Source = std::move(b.Source)};
}

}  // namespace

namespace detail {

// Kinds are compared exactly: "IP" or an unknown kind matches no branch and fails like a bad
// value. The value is not trimmed here; Add does that beforehand.
orm::Status validateBlockEntry(std::string_view kind, std::string_view value) {
  bool ok = false;
  if (value.empty())
    ok = false;
  else if (kind == "ip")
    ok = common::ParseIP(value).has_value();
  else if (kind == "cidr")
    ok = common::ParsePrefix(value).has_value();
  else if (kind == "asn")
    ok = validASN(value);
  else if (kind == "email")
    ok = validEmailFragment(value);
  else if (kind == kCountry)
    ok = geo::ValidEntry(value);
  if (!ok) return orm::fail(ErrInvalidBlockEntry);
  return {};
}

}  // namespace detail

orm::Result<domain::BlocklistEntry> BlocklistService::Add(const orm::Context& ctx,
                                                          std::string_view kind,
                                                          std::string_view value,
                                                          std::string_view note) const {
  // Checks the texts as they came in, before trimming and before any of them reaches the
  // repository.
  if (auto st = CheckTexts({{"kind", kind}, {"value", value}, {"note", note}}); !st)
    return orm::fail(st.error());
  // A view into value, so nothing is copied yet. Only the value is trimmed; kind and note are used
  // as given.
  const std::string_view v = common::TrimSpace(value);
  if (auto st = detail::validateBlockEntry(kind, v); !st) return orm::fail(st.error());
  domain::BlocklistEntry stored;
  if (kind == kCountry) {
    // Countries are stored in normal form, so "  dach " becomes "DACH" and a later "DACH" counts
    // as a duplicate. The other kinds keep their spelling: "as13335" stays in lower case.
    domain::CountryBlock b{
        .Value = geo::Normalize(v), .Note = std::string(note), .Source = "manual"};
    if (auto st = repo_.CreateCountry(ctx, b); !st) return orm::fail(st.error());
    // Must follow CreateCountry, which fills in the ID and times that the returned entry carries.
    stored = asEntry(std::move(b));
  } else {
    stored = domain::BlocklistEntry{.Kind = std::string(kind),
                                    .Value = std::string(v),
                                    .Note = std::string(note),
                                    .Source = "manual"};
    if (auto st = repo_.Create(ctx, stored); !st) return orm::fail(st.error());
  }
  // An error from here does not mean the row is missing. Repeating Add would then meet the unique
  // kind and value; a later Sync is what loads the row.
  if (auto st = Sync(ctx); !st) return orm::fail(st.error());
  return stored;
}

// The caller need not say which kind the ID belongs to: entries are tried first, country blocks
// only when no entry was found. Any other error stops at once, without the second attempt.
orm::Status BlocklistService::Delete(const orm::Context& ctx, const orm::ID& id) const {
  auto st = repo_.Delete(ctx, id);
  if (!st && orm::is(st.error(), repositories::ErrNotFound)) {
    st = repo_.DeleteCountry(ctx, id);
    if (!st && orm::is(st.error(), repositories::ErrNotFound)) st = {};
  }
  if (!st) return st;
  // Also runs when neither table knew the ID, which brings memory up to date with storage in
  // passing.
  return Sync(ctx);
}

orm::Result<std::vector<domain::BlocklistEntry>> BlocklistService::List(
    const orm::Context& ctx) const {
  auto entries = repo_.FindAll(ctx);
  if (!entries) return orm::fail(entries.error());
  auto countries = repo_.FindAllCountries(ctx);
  if (!countries) return orm::fail(countries.error());
  std::vector<domain::BlocklistEntry> all = std::move(*entries);
  all.reserve(all.size() + countries->size());
  for (auto& c : *countries) all.push_back(asEntry(std::move(c)));
  // Being stable, the sort leaves rows with equal creation times in the order they were joined:
  // entries before country blocks, each as the repository returned them.
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.CreatedAt > b.CreatedAt; });
  return all;
}

// Both reads finish before SetBlocklist is called, so a failure in either cannot leave the sets
// half replaced.
orm::Status BlocklistService::Sync(const orm::Context& ctx) const {
  auto entries = repo_.FindAll(ctx);
  if (!entries) return orm::fail(entries.error());
  auto countries = repo_.FindAllCountries(ctx);
  if (!countries) return orm::fail(countries.error());
  std::vector<std::string> ips, cidrs, asns, codes;
  // Kinds without a branch, "email" among them, are passed over. Moving the values out is fine
  // because entries is not used again.
  for (auto& e : *entries) {
    if (e.Kind == "ip")
      ips.push_back(std::move(e.Value));
    else if (e.Kind == "cidr")
      cidrs.push_back(std::move(e.Value));
    else if (e.Kind == "asn")
      asns.push_back(std::move(e.Value));
  }
  codes.reserve(countries->size());
  for (auto& c : *countries) codes.push_back(std::move(c.Value));
  // Takes the full lists each time. After adding a network, the addresses stored earlier must be
  // in ips again, or they would stop being blocked.
  reputation_->SetBlocklist(ips, cidrs, asns, codes);
  return {};
}

}  // namespace services
