/*
 * Judges client addresses against a blocklist, a Tor exit set and an AS table, and renews the last
 * two from downloads. A published table is never changed: writers build a new one and publish
 * swaps the pointer, while Check reads all three under one shared lock. A refresh streams the
 * download through a line reader, after gunzipping where needed, and publishes only when the whole
 * stream was read without error. Until then the empty tables from the constructor are in force.
 */
#include "internal/reputation/reputation.h"

#include <fmt/format.h>

#include <mutex>

#include "internal/common/textutil.h"
#include "internal/geo/geo.h"
#include "internal/reputation/download.h"

namespace reputation {

namespace {

Verdict blocked(std::string reason) {
  return Verdict{.Blocked = true, .Reason = std::move(reason)};
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Takes " as64526 " and "64526" alike. A bare "AS" leaves no digits and "64502abc" a letter, so
// ParseUint32 refuses both.
std::optional<uint32_t> parseASEntry(std::string_view entry) {
  std::string e = common::ToUpper(common::TrimSpace(entry));
  std::string_view digits = e;
  if (digits.starts_with("AS")) digits.remove_prefix(2);
  return ParseUint32(digits);
}

}  // namespace

Service::Service(Sources sources)
    : sources_(std::move(sources)),
      blocklist_(std::make_shared<const Blocklist>()),
      tor_(std::make_shared<const TorExits>()),
      as_(std::make_shared<const ASTable>()) {}

std::shared_ptr<Service> New(Sources sources) {
  return std::make_shared<Service>(std::move(sources));
}

template <class T>
void Service::publish(std::shared_ptr<const T>& slot, std::shared_ptr<const T> fresh) {
  {
    std::unique_lock lock(mu_);
    slot.swap(fresh);
  }
  // fresh now holds the old table, freed here without the lock.
}

// The first hit decides, in the order address, range, Tor, AS, country. The first three return
// before the lookup and so carry no AS data.
Verdict Service::Check(std::string_view address) const {
  auto parsed = common::ParseIP(address);
  if (!parsed) return blocked("ungueltige ip");
  const common::IP ip = parsed->unmap();
  // Held to the end: the views in info point into the table behind as_, which must not be swapped
  // out and freed before they are copied into the verdict.
  std::shared_lock lock(mu_);
  const Blocklist& bl = *blocklist_;
  if (bl.addresses.contains(ip)) return blocked("ip auf blockliste");
  for (const common::Prefix& p : bl.ranges)
    if (p.Contains(ip)) return blocked(fmt::format("ip-bereich auf blockliste ({})", p.String()));
  if (tor_->contains(ip)) return blocked("tor-exit-node");
  Verdict v;
  if (auto info = as_->Lookup(ip)) {
    v.ASN = info->ASN;
    v.ASName = info->ASName;
    v.Country = info->Country;
  }
  // ASN 0 also stands for no match, so a blocklist entry of 0 must not hit; the country is still
  // tested.
  if (v.ASN != 0 && bl.asns.contains(v.ASN)) {
    v.Blocked = true;
    v.Reason = fmt::format("asn AS{} ({}) auf blockliste", v.ASN, v.ASName);
  } else if (!v.Country.empty() && bl.countries.contains(v.Country)) {
    v.Blocked = true;
    v.Reason = "land " + v.Country + " auf blockliste";
  }
  return v;
}

void Service::SetBlocklist(const std::vector<std::string>& addresses,
                           const std::vector<std::string>& cidrs,
                           const std::vector<std::string>& asns,
                           const std::vector<std::string>& countries) {
  auto bl = std::make_shared<Blocklist>();
  // Addresses are compared in parsed form, so any way of writing one matches.
  for (const auto& a : addresses)
    if (auto ip = common::ParseIP(a)) bl->addresses.insert(ip->unmap());
  for (const auto& c : cidrs)
    if (auto p = common::ParsePrefix(c)) bl->ranges.push_back(*p);
  for (const auto& a : asns)
    if (auto n = parseASEntry(a)) bl->asns.insert(*n);
  bl->countries = geo::Expand(countries);
  publish(blocklist_, std::shared_ptr<const Blocklist>(std::move(bl)));
}

orm::Status Service::refreshTor(const orm::Context& ctx) {
  auto exits = std::make_shared<TorExits>();
  LineReader lines(kTorMaxLine, [&](std::string_view line) {
    line = common::TrimSpace(line);
    if (line.empty() || line.front() == '#') return;
    if (auto ip = common::ParseIP(line)) exits->insert(ip->unmap());
  });
  if (auto st =
          Download(ctx, sources_.Tor, [&](std::string_view chunk) { return lines.feed(chunk); });
      !st)
    return st;
  lines.finish();
  // An answer holding only comments counts as a failure, so the old list stays in force.
  if (exits->empty()) return orm::fail(orm::Error("leere tor-liste"));
  publish(tor_, std::shared_ptr<const TorExits>(std::move(exits)));
  return {};
}

orm::Status Service::refreshIPToAS(const orm::Context& ctx) {
  ASTableBuilder builder;
  LineReader lines(kIPToASMaxLine, [&](std::string_view line) { builder.AddLine(line); });
  // The URL decides, not the content: a plain dump under a .gz name fails with a gzip error.
  const bool gzipped = endsWith(sources_.IPToAS, ".gz");
  Gunzip gunzip;
  auto sink = [&](std::string_view chunk) -> orm::Status {
    if (!gzipped) return lines.feed(chunk);
    return gunzip.feed(chunk, [&](std::string_view plain) { return lines.feed(plain); });
  };
  if (auto st = Download(ctx, sources_.IPToAS, sink); !st) return st;
  // A gzip stream cut short can still be a complete HTTP answer; this check has to come before the
  // table is published.
  if (gzipped)
    if (auto st = gunzip.finish(); !st) return st;
  lines.finish();
  // Only IPv4 ranges count, so a dump with nothing but IPv6 lines is refused.
  if (builder.v4Count() == 0) return orm::fail(orm::Error("leerer iptoasn-dump"));
  publish(as_, std::make_shared<const ASTable>(std::move(builder).Finish()));
  return {};
}

orm::Status Service::Refresh(const orm::Context& ctx) {
  std::vector<orm::Error> failures;
  std::string descriptions;
  auto note = [&](std::string_view part, const orm::Status& st) {
    if (st) return;
    if (!descriptions.empty()) descriptions += "; ";
    descriptions += fmt::format("{}: {}", part, st.error().text());
    failures.push_back(st.error());
  };
  note("tor", refreshTor(ctx));
  note("iptoasn", refreshIPToAS(ctx));
  if (failures.empty()) return {};
  // The single errors go along as causes, so orm::is still finds a cancellation under the joined
  // text.
  return orm::fail(orm::Error(fmt::format("reputation-refresh unvollständig: {}", descriptions),
                              std::move(failures)));
}

}  // namespace reputation
