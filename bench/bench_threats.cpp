// Refused submissions with threat tracking on, each from an address the tracker has not seen,
// while it already tracks 10k, 100k and 1M addresses (all within their window, so none can be
// swept). Baseline in the same run: the same refusal with threat tracking off. Each case makes
// 5000 refusals, each from a new address. The refusal is the
// global rate limit's, so no database work is measured; what grows with the table is the
// tracker's clean-up. Counter: refused_per_s (higher is better); a flat line is the goal.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>

#include "internal/services/gateway_service.h"
#include "internal/storage/storage.h"
#include "orm/sql/db_testing.h"

namespace {

using namespace std::chrono_literals;
using orm::testsupport::Backend;
using orm::testsupport::TestDatabase;

class NoReporter : public pipeline::ThreatReporter {
 public:
  void Report(std::string_view, std::string_view, const std::vector<std::string>&, int,
              int) override {}
};

struct Bed {
  std::unique_ptr<TestDatabase> tmp;
  std::unique_ptr<orm::DB> db;
  orm::ManualClock clock{orm::Time::fromUnix(1717408800)};
  std::unique_ptr<services::GatewayService> gw;
  std::shared_ptr<pipeline::ThreatTracker> tracker;
  uint64_t next = 0;

  // tracked < 0: threat tracking off.
  bool open(int64_t tracked) {
    auto d = TestDatabase::create(Backend::SQLite);
    if (!d) return false;
    tmp = std::move(*d);
    auto h = storage::Open(orm::Context::Background(), tmp->driver(), std::string(32, 'k'));
    if (!h) return false;
    db = std::move(*h);
    gw = std::make_unique<services::GatewayService>(
        *db, repositories::TenantRepository(*db), repositories::NonceRepository(*db),
        repositories::OutboundRepository(*db), repositories::BlocklistRepository(*db),
        reputation::New(), std::make_shared<pipeline::RateLimiter>(clock), logging::Logger());
    gw->SetClock(clock);
    if (tracked >= 0) {
      tracker = std::make_shared<pipeline::ThreatTracker>(10min, 100, 4h, clock);
      for (int64_t i = 0; i < tracked; ++i) tracker->Record(address(), "rate-limit");
      gw->SetThreatDetection(tracker, std::make_shared<NoReporter>());
    }
    // Use up the global limit: every later submission is refused before any lookup.
    for (int i = 0; i < 600; ++i) (void)gw->Submit(orm::Context::Background(), post());
    return true;
  }

  std::string address() {
    const uint64_t n = next++;
    return fmt::format("10.{}.{}.{}", (n >> 16) & 255, (n >> 8) & 255, n & 255) +
           (n >> 24 ? fmt::format("-{}", n >> 24) : "");
  }

  services::SubmitInput post() {
    return services::SubmitInput{
        .SiteKey = "bench-site-key", .Origin = "https://www.example.org", .IP = address()};
  }
};

void BM_RefusedFromNewAddresses(benchmark::State& state) {
  Bed bed;
  if (!bed.open(state.range(0))) {
    state.SkipWithError("database set-up failed");
    return;
  }
  for (auto _ : state) {
    auto in = bed.post();
    benchmark::DoNotOptimize(bed.gw->Submit(orm::Context::Background(), in));
  }
  state.counters["refused_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (bed.tracker) state.counters["tracked"] = static_cast<double>(bed.tracker->size());
}
// -1 is the baseline without threat tracking.
BENCHMARK(BM_RefusedFromNewAddresses)
    ->ArgName("tracked")
    ->Arg(-1)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    // Few enough that the smallest table grows by half at most while it is measured.
    ->Iterations(5000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
