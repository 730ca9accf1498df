// The per-submission screening work in memory: token, proof of work, field hardening and spam
// score on a realistic form, and the reputation check against a full-size IP-to-AS table.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <random>
#include <string>

#include "internal/pipeline/harden.h"
#include "internal/pipeline/pow.h"
#include "internal/pipeline/ratelimit.h"
#include "internal/pipeline/spam.h"
#include "internal/pipeline/token.h"
#include "internal/reputation/gzip_testing.h"
#include "internal/reputation/reputation.h"
#include "internal/testsupport/http_testing.h"

namespace {

// Signed into the token, used to search for the solution and passed to BM_VerifyPow, so the three
// must agree. BM_ScreenSubmission reads it back from the verified challenge instead.
constexpr int kDifficulty = 16;
constexpr orm::Duration kMinute = std::chrono::minutes(1);
constexpr std::string_view kSecret = "Jx2mYkq0r7Vb3pZtQ8wN5sHd1cLfG4aE9uKoRiTy6Wg";

// One form post as shared test data. The solution belongs to this token alone, and now is the time
// at which the token is checked, not the time it was signed.
struct Submission {
  std::string token;
  std::string solution;
  std::map<std::string, std::string> fields;
  orm::Time now;
};

// Built on the first call and kept until exit. The benchmarks call it before their loops, so the
// proof-of-work search is never timed.
const Submission& submission() {
  static const Submission s = [] {
    Submission s;
    s.now = orm::Time::fromUnix(1700000000);
    s.token = pipeline::NewChallenge("site_4fT9kQ2mVx7RbN1cZp8sLw3H", "https://www.example-shop.de",
                                     kDifficulty, s.now)
                  .Sign(kSecret);
    // Tries "0", "1", "2" and so on until one passes, with no upper bound. The token must be
    // signed before this, since the proof is checked against its text.
    for (int n = 0;; ++n)
      if (pipeline::VerifyPow(s.token, std::to_string(n), kDifficulty)) {
        s.solution = std::to_string(n);
        break;
      }
    // Signed at 1700000000 and checked at 1700000012, as if the visitor took 12 seconds over the
    // form. Both times are fixed, so the token's age does not depend on when the benchmark runs.
    s.now = s.now.add(std::chrono::seconds(12));
    s.fields = {
        {"name", "Katharina Müller-Lüdenscheidt"},
        {"email", "k.mueller@example-mail.de"},
        {"phone", "+49 221 123456-78"},
        {"subject", "Anfrage zu Ihrem Angebot für Gartenmöbel"},
        {"message",
         "Guten Tag,\n\nich interessiere mich für die Gartenmöbel aus Ihrem aktuellen Katalog, "
         "insbesondere für den Tisch aus Teakholz (Artikelnummer 4711-B) und sechs passende "
         "Stühle. Könnten Sie mir bitte mitteilen, ob diese Artikel vorrätig sind und wie lange "
         "die Lieferung nach Köln dauern würde? Außerdem würde mich interessieren, ob Sie einen "
         "Aufbauservice anbieten und welche Kosten dafür anfallen. Eine Übersicht finde ich auf "
         "https://www.example-shop.de/garten leider nicht.\n\nVielen Dank im Voraus und "
         "freundliche Grüße\nKatharina Müller-Lüdenscheidt"},
        {"_gw_form", "kontakt-garten"},
        {"_gw_reply", "Katharina Müller <k.mueller@example-mail.de>"},
        {"_gw_hp", "website"},
    };
    return s;
  }();
  return s;
}

void BM_VerifyChallenge(benchmark::State& state) {
  const auto& s = submission();
  for (auto _ : state) benchmark::DoNotOptimize(pipeline::VerifyChallenge(s.token, kSecret, s.now));
}
BENCHMARK(BM_VerifyChallenge);

void BM_VerifyPow(benchmark::State& state) {
  const auto& s = submission();
  for (auto _ : state)
    benchmark::DoNotOptimize(pipeline::VerifyPow(s.token, s.solution, kDifficulty));
}
BENCHMARK(BM_VerifyPow);

void BM_HardenFields(benchmark::State& state) {
  const auto& s = submission();
  for (auto _ : state) benchmark::DoNotOptimize(pipeline::HardenFields(s.fields));
}
BENCHMARK(BM_HardenFields);

void BM_ScoreFields(benchmark::State& state) {
  // Scoring takes hardened fields, so hardening runs once here and only the scoring is timed.
  auto hardened = *pipeline::HardenFields(submission().fields);
  for (auto _ : state) benchmark::DoNotOptimize(pipeline::ScoreFields(hardened.Fields));
}
BENCHMARK(BM_ScoreFields);

// The four together, as the gateway runs them for one submission.
void BM_ScreenSubmission(benchmark::State& state) {
  const auto& s = submission();
  for (auto _ : state) {
    // Order matters: the proof check takes its difficulty from the verified challenge, and the
    // score is computed on the hardened fields, not the raw ones.
    auto c = pipeline::VerifyChallenge(s.token, kSecret, s.now);
    bool pow = pipeline::VerifyPow(s.token, s.solution, c->PowDifficulty);
    auto h = pipeline::HardenFields(s.fields);
    auto score = pipeline::ScoreFields(h->Fields);
    benchmark::DoNotOptimize(pow);
    benchmark::DoNotOptimize(score);
  }
}
BENCHMARK(BM_ScreenSubmission);

// The rate limiter. Baseline: one client sending again and again, a lookup under the lock.
void BM_RateLimiterOneKey(benchmark::State& state) {
  // The clock is never advanced, so the key's window does not run out, and the limit of 1 << 30
  // (1,073,741,824) keeps the count from reaching it.
  const orm::ManualClock clock(orm::Time::fromUnix(1700000000));
  pipeline::RateLimiter limiter(clock);
  for (auto _ : state) benchmark::DoNotOptimize(limiter.Allow("ip:192.0.2.1", 1 << 30, kMinute));
}
BENCHMARK(BM_RateLimiterOneKey);

// 100,000 distinct client addresses per minute, each coming back once its window has run out:
// every request makes a new window in a map far above the sweep bound.
void BM_RateLimiterDistinctKeys(benchmark::State& state) {
  constexpr int kKeys = 100000;
  std::vector<std::string> keys;
  keys.reserve(kKeys);
  // Spreads i over three octets so that no two keys are equal: 70,000 gives ip:10.1.17.112. Made
  // up front to keep the formatting out of the timing.
  for (int i = 0; i < kKeys; ++i)
    keys.push_back(fmt::format("ip:10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255));
  orm::ManualClock clock(orm::Time::fromUnix(1700000000));
  // 60 s / 100,000 keys = 600 µs per request, so a full round through the keys takes one minute
  // and each key returns as its window ends.
  const orm::Duration step = kMinute / kKeys;
  pipeline::RateLimiter limiter(clock);
  size_t i = 0;
  for (auto _ : state) {
    clock.advance(step);
    benchmark::DoNotOptimize(limiter.Allow(keys[i], 10, kMinute));
    if (++i == keys.size()) i = 0;
  }
  state.counters["keys"] = static_cast<double>(limiter.size());
}
BENCHMARK(BM_RateLimiterDistinctKeys);

// A dump shaped like the public one: about 500,000 IPv4 ranges with gaps between some of them,
// 60,000 IPv6 ranges, tens of thousands of AS names.
constexpr int kV4Ranges = 500000;
constexpr int kV6Ranges = 60000;

// Builds the table as tab-separated lines in ascending order: start, end, AS number, country,
// name. The fixed seed makes each call give the same text, so BM_Check and BM_RefreshFullTable
// work on the same table.
std::string generateDump() {
  // Both loops index this with % 10, so it must keep at least ten entries.
  static const char* countries[] = {"US", "DE", "CN", "GB", "FR", "NL", "RU", "JP", "BR", "None"};
  std::mt19937 rng(42);
  std::string dump;
  dump.reserve(40u * (kV4Ranges + kV6Ranges));
  const uint32_t step = 0xF0000000u / kV4Ranges;
  auto dotted = [](uint32_t v) {
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
           std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
  };
  for (int i = 0; i < kV4Ranges; ++i) {
    uint32_t start = 0x01000000u + static_cast<uint32_t>(i) * step;
    uint32_t end = start + step - 1 - (rng() % 4 == 0 ? step / 4 : 0);
    uint32_t asn = 1000 + rng() % 70000;
    dump += dotted(start) + "\t" + dotted(end) + "\t" + std::to_string(asn) + "\t" +
            countries[rng() % 10] + "\tAS-NAME-" + std::to_string(asn) + " Networks\n";
  }
  // The index is the second address group in hex, from 2001:0:: to 2001:ea5f::, without gaps. A
  // group holds 16 bits, so kV6Ranges must not exceed 65,536.
  for (int i = 0; i < kV6Ranges; ++i) {
    char buf[128];
    std::snprintf(buf, sizeof buf,
                  "2001:%x::\t2001:%x:ffff:ffff:ffff:ffff:ffff:ffff\t%d\t%s\tV6-%d\n", i, i,
                  1000 + i % 70000, countries[i % 10], i);
    dump += buf;
  }
  return dump;
}

// Loads the table once through a real Refresh from a local server. That server is gone when the
// lambda returns, so the service can be checked afterwards but not refreshed again. It is never
// deleted and stays valid for all benchmark threads.
reputation::Service& loadedService() {
  static reputation::Service* svc = [] {
    ::testsupport::HttpTestServer server;
    server.set("/ip2asn-combined.tsv.gz",
               {200, "OK", reputation::testsupport::gzip(generateDump())});
    std::string tor;
    for (int i = 0; i < 1500; ++i)
      tor += "185.220." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "\n";
    server.set("/torbulkexitlist", {200, "OK", tor});
    auto* s = new reputation::Service(
        {server.url("/ip2asn-combined.tsv.gz"), server.url("/torbulkexitlist")});
    // Stops the program, because timings against a table that failed to load would mean nothing.
    if (auto st = s->Refresh(orm::Context::Background()); !st) {
      std::fprintf(stderr, "refresh: %s\n", st.error().text().c_str());
      std::abort();
    }
    std::vector<std::string> ips, cidrs;
    for (int i = 0; i < 200; ++i) ips.push_back("203.0.113." + std::to_string(i));
    for (int i = 0; i < 30; ++i) cidrs.push_back("198.18." + std::to_string(i * 8) + ".0/21");
    // Both countries are among the ten in the generated dump, so about a fifth of its ranges match
    // the country rule.
    s->SetBlocklist(ips, cidrs, {"AS64496", "AS64511"}, {"RU", "CN"});
    return s;
  }();
  return *svc;
}

// A fixed seed gives a repeatable mix with every eighth address IPv6. Those stay below kV6Ranges
// and so hit a range, while the IPv4 ones cover all 32 bits and can also fall into gaps or outside
// the table.
std::vector<std::string> clientAddresses() {
  std::mt19937 rng(7);
  std::vector<std::string> out;
  for (int i = 0; i < 4096; ++i) {
    uint32_t v = static_cast<uint32_t>(rng());
    if (i % 8 == 0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "2001:%x:%x::%x", static_cast<unsigned>(rng() % kV6Ranges),
                    static_cast<unsigned>(rng() % 65536), static_cast<unsigned>(rng() % 65536));
      out.push_back(buf);
    } else {
      out.push_back(std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
                    std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255));
    }
  }
  return out;
}

void BM_Check(benchmark::State& state) {
  auto& svc = loadedService();
  static const auto addrs = clientAddresses();
  // Starts each thread 97 addresses further on, so that they do not walk the list in step. The
  // mask 4095 below wraps the index and relies on the list holding exactly 4096 entries.
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  for (auto _ : state) benchmark::DoNotOptimize(svc.Check(addrs[i++ & 4095]));
}
BENCHMARK(BM_Check)->Threads(1)->Threads(4);

void BM_RefreshFullTable(benchmark::State& state) {
  ::testsupport::HttpTestServer server;
  // The dump is generated and compressed before the loop, so the timing covers the refresh,
  // including the fetch from the local server, and not the making of the data.
  server.set("/ip2asn-combined.tsv.gz", {200, "OK", reputation::testsupport::gzip(generateDump())});
  server.set("/torbulkexitlist", {200, "OK", "185.220.101.1\n"});
  reputation::Service svc({server.url("/ip2asn-combined.tsv.gz"), server.url("/torbulkexitlist")});
  for (auto _ : state) {
    auto st = svc.Refresh(orm::Context::Background());
    if (!st) state.SkipWithError(st.error().text().c_str());
  }
}
BENCHMARK(BM_RefreshFullTable)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
