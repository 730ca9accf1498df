// The background worker: how long after an Append its read row is current (the wake-up path),
// and what a worker pass costs when nothing new was appended and when one event was, with 10,000
// and 1,000,000 stored events. The stored events are written by one bulk INSERT, ten per
// aggregate, already projected. PostgreSQL runs the lag benchmark when PELORIN_TEST_PG_DSN is set.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "orm/es/aggregate.h"
#include "orm/es/eventtypes.h"
#include "orm/migrate/migrate.h"
#include "orm/sql/db_testing.h"
#include "orm/worker/projection.h"
#include "orm/worker/snapshot.h"
#include "orm/worker/worker.h"

namespace {

using orm::testsupport::Backend;
using orm::testsupport::TestDatabase;
using Clock = std::chrono::steady_clock;

struct GaugeSet {
  int64_t Value = 0;
  ORM_FIELDS(GaugeSet, ORM_M(Value))
};
struct Gauge : orm::Aggregate {
  int64_t Value = 0;
  int64_t Sets = 0;
  orm::Status Apply(const orm::Event& e) {
    if (auto* p = e.as<GaugeSet>()) Value = p->Value;
    ++Sets;
    return {};
  }
  ORM_FIELDS(Gauge, ORM_M(Value), ORM_M(Sets))
};

const orm::Context kBg = orm::Context::Background();

struct Fixture {
  std::unique_ptr<TestDatabase> tmp;
  std::unique_ptr<orm::DB> db;
  const orm::Model* m = nullptr;

  orm::Status open(Backend b) {
    if (b == Backend::Postgres && orm::testsupport::pgTestDSN().empty())
      return orm::failf("PELORIN_TEST_PG_DSN is not set");
    auto d = TestDatabase::create(b);
    if (!d) return orm::fail(d.error());
    tmp = std::move(*d);
    auto h = tmp->open();
    if (!h) return orm::fail(h.error());
    db = std::move(*h);
    orm::Register<Gauge>(*db, orm::ModelKind::EventSourced,
                         {orm::TenantFree(), orm::Events({orm::E<GaugeSet>("gauge.set")})});
    if (auto st = orm::Migrate(*db, kBg); !st) return st;
    m = db->registry().find(typeid(Gauge));
    return {};
  }

  // n events, ten per aggregate, as if appended and projected long ago.
  orm::Status fill(int64_t n) {
    auto dict = orm::typeDict(*db);
    if (!dict) return orm::fail(dict.error());
    auto typeID = (*dict)->idOf(orm::fullTypeName(m->es->prefix, "gauge.set", 1));
    if (!typeID) return orm::failf("no type id");
    auto r = db->q().exec(
        kBg,
        "WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < ?) "
        "INSERT INTO gauge_events (aggregate_id, aggregate_seq, geo, seq, event_id, occurred_at, "
        "type_id, data) SELECT printf('%08x-0000-7000-8000-%012x', x / 10, x / 10), x % 10 + 1, "
        "'local', x + 1, printf('%08x-0000-7000-9000-%012x', x, x), '2026-01-01T00:00:00Z', ?, "
        "'{\"Value\":1}' FROM c",
        {n - 1, *typeID});
    if (!r) return orm::fail(r.error());
    // A long-running database has its write-ahead log folded back regularly; a fresh log of a
    // million inserts would make every page lookup of the benchmark slower.
    if (auto c = db->q().exec(kBg, "PRAGMA wal_checkpoint(TRUNCATE)"); !c)
      return orm::fail(c.error());
    return orm::setCheckpoint(kBg, db->q(), orm::projectionConsumer(*m), "local", n);
  }
};

// One filled SQLite database per size, shared by the benchmarks that only read it or add a
// few events.
Fixture* filled(benchmark::State& state, int64_t n) {
  static std::map<int64_t, std::unique_ptr<Fixture>> cache;
  auto& f = cache[n];
  if (!f) {
    auto made = std::make_unique<Fixture>();
    if (auto st = made->open(Backend::SQLite); !st)
      return state.SkipWithError(st.error().text().c_str()), nullptr;
    if (auto st = made->fill(n); !st)
      return state.SkipWithError(st.error().text().c_str()), nullptr;
    f = std::move(made);
  }
  return f.get();
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Append, then poll the checkpoint until the running worker has projected the event.
void BM_ReadModelLag(benchmark::State& state, Backend b) {
  Fixture f;
  if (auto st = f.open(b); !st) return state.SkipWithError(st.error().text().c_str());
  if (auto st = orm::StartWorkers(*f.db, kBg); !st) return state.SkipWithError("start");
  constexpr int kAppends = 1000;
  std::vector<std::unique_ptr<Gauge>> gauges;
  for (int i = 0; i < 10; ++i) gauges.push_back(orm::New<Gauge>(*f.db));
  const std::string consumer = orm::projectionConsumer(*f.m);
  std::vector<double> lags;
  for (auto _ : state) {
    lags.clear();
    for (int i = 0; i < kAppends; ++i) {
      auto pos = orm::Append(*gauges[static_cast<size_t>(i % 10)], kBg, GaugeSet{i});
      if (!pos) return state.SkipWithError(pos.error().text().c_str());
      const auto start = Clock::now();
      const int64_t want = pos->seqs.at("local");
      while (true) {
        auto cp = orm::getCheckpoint(kBg, orm::readQ(*f.db), consumer, "local");
        if (!cp) return state.SkipWithError(cp.error().text().c_str());
        if (*cp >= want) break;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      lags.push_back(millis(Clock::now() - start));
    }
  }
  std::sort(lags.begin(), lags.end());
  state.counters["lag_median_ms"] = lags[lags.size() / 2];
  state.counters["lag_p99_ms"] = lags[lags.size() * 99 / 100];
  state.counters["lag_max_ms"] = lags.back();
  (void)f.db->Close();
}

// A pass that finds nothing new, after a first pass has seen the stored events.
void BM_IdlePass(benchmark::State& state) {
  Fixture* f = filled(state, state.range(0));
  if (!f) return;
  orm::Worker worker(*f->db);
  const auto first = Clock::now();
  worker.processOnce(kBg);
  state.counters["first_pass_ms"] = millis(Clock::now() - first);
  for (auto _ : state) worker.processOnce(kBg);
}

// A pass after one new event: its projection, and the snapshot scan narrowed to the aggregate
// that got it.
void BM_PassAfterAppend(benchmark::State& state) {
  Fixture* f = filled(state, state.range(0));
  if (!f) return;
  orm::Worker worker(*f->db);
  worker.processOnce(kBg);
  auto g = orm::New<Gauge>(*f->db);
  int64_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto pos = orm::Append(*g, kBg, GaugeSet{++i});
    if (!pos) return state.SkipWithError(pos.error().text().c_str());
    state.ResumeTiming();
    worker.processOnce(kBg);
  }
}

// For comparison: the whole-table snapshot scan that a pass would run without the checks above.
void BM_FullSnapshotScan(benchmark::State& state) {
  Fixture* f = filled(state, state.range(0));
  if (!f) return;
  for (auto _ : state)
    if (auto st = orm::maybeSnapshot(*f->db, kBg, *f->m); !st)
      return state.SkipWithError(st.error().text().c_str());
}

}  // namespace

BENCHMARK_CAPTURE(BM_ReadModelLag, sqlite, Backend::SQLite)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadModelLag, postgres, Backend::Postgres)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdlePass)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PassAfterAppend)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullSnapshotScan)
    ->Arg(10'000)
    ->Arg(1'000'000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
