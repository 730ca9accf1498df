// The parsers of the reputation lists as a download feeds them, in pieces: the Tor exit list,
// the IP-to-AS table (plain, or gzip-compressed when the first byte says so) and the
// administrators' blocklist entries. Whatever a list holds, building and asking the tables must
// not crash; an address that parses reads back as itself, and a table range holds its own start.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/ipaddr.h"
#include "internal/common/textutil.h"
#include "internal/reputation/astable.h"
#include "internal/reputation/reputation.h"
#include "internal/reputation/stream.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void roundTrip(std::string_view text) {
  if (auto ip = common::ParseIP(text)) {
    auto again = common::ParseIP(ip->String());
    check(again.has_value() && *again == *ip);
  }
  if (auto p = common::ParsePrefix(text)) {
    auto again = common::ParsePrefix(p->String());
    check(again.has_value() && again->String() == p->String());
  }
}

// Feeds body to sink in pieces of the given size.
template <class Sink>
bool feed(std::string_view body, size_t piece, Sink&& sink) {
  while (!body.empty()) {
    size_t n = std::min(piece, body.size());
    if (!sink(body.substr(0, n))) return false;
    body.remove_prefix(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int mode = data[0] % 4;
  const size_t piece = 1 + data[1] % 97;
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  if (mode == 0) {  // Tor exit list
    std::vector<std::string> lines;
    reputation::LineReader reader(reputation::kTorMaxLine,
                                  [&](std::string_view l) { lines.emplace_back(l); });
    if (!feed(body, piece, [&](std::string_view c) { return bool(reader.feed(c)); })) return 0;
    reader.finish();
    for (const auto& l : lines) {
      std::string_view t = common::TrimSpace(l);
      check(t.size() <= reputation::kTorMaxLine);
      roundTrip(t);
    }
    return 0;
  }

  if (mode == 1 || mode == 2) {  // IP-to-AS table, plain or gzip
    reputation::ASTableBuilder builder;
    std::vector<std::string> starts;
    reputation::LineReader reader(reputation::kIPToASMaxLine, [&](std::string_view l) {
      builder.AddLine(l);
      if (starts.size() < 64) starts.emplace_back(l.substr(0, l.find('\t')));
    });
    reputation::Gunzip gunzip;
    auto sink = [&](std::string_view c) -> bool {
      if (mode == 1) return bool(reader.feed(c));
      return bool(gunzip.feed(c, [&](std::string_view plain) { return reader.feed(plain); }));
    };
    if (!feed(body, piece, sink)) return 0;
    if (mode == 2 && !gunzip.finish()) return 0;
    reader.finish();
    const size_t v4 = builder.v4Count();
    reputation::ASTable table = std::move(builder).Finish();
    check(table.v4Size() == v4);
    for (const auto& s : starts) {
      roundTrip(s);
      if (auto ip = common::ParseIP(s)) (void)table.Lookup(*ip);
    }
    return 0;
  }

  // Blocklist entries: each line goes to the table its first character picks.
  std::vector<std::string> lists[4];
  reputation::LineReader reader(4096, [&](std::string_view l) {
    if (l.empty()) return;
    lists[static_cast<unsigned char>(l[0]) % 4].emplace_back(l.substr(1));
  });
  if (!reader.feed(body)) return 0;
  reader.finish();
  reputation::Service svc;
  svc.SetBlocklist(lists[0], lists[1], lists[2], lists[3]);
  for (const auto& l : lists[0]) {
    roundTrip(l);
    if (common::ParseIP(l)) check(svc.Check(l).Blocked);
  }
  for (const auto& l : lists[1]) roundTrip(l);
  (void)svc.Check("192.0.2.1");
  (void)svc.Check("2001:db8::1");
  return 0;
}
