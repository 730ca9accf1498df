// The admin statistics over 100,000 stored submissions of 10 tenants: Traffic over 90 days and
// Stats of one tenant, against the plain way of getting the same numbers through the query
// builder (whole rows of every tenant for Traffic, one count per status for Stats), interleaved
// in one run. Counters per call: ms and peak_KiB (the most heap in use above the level at the
// call's start, every allocation of the process counted, database drivers included), for the
// service (svc_) and the plain way (base_), and ratio (service time per plain time). PostgreSQL
// runs when PELORIN_TEST_PG_DSN is set.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>

#include "internal/services/gateway_service.h"
#include "internal/services/submission_service.h"
#include "internal/services/tenant_service.h"
#include "internal/storage/repositories/repositories.h"
#include "internal/storage/storage.h"
#include "orm/crud/query.h"
#include "orm/model/codec.h"
#include "orm/sql/db_testing.h"

// Every heap allocation of the process passes through here, so the peak covers what SQLite and
// libpq hold as well as the service's own objects.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace heap {
std::atomic<int64_t> live{0};
std::atomic<int64_t> peak{0};

inline void added(void* p) {
  if (!p) return;
  const int64_t now = live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                      static_cast<int64_t>(malloc_usable_size(p));
  int64_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}
inline void removed(void* p) {
  if (p) live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
}

// Runs fn and gives the most memory in use above the level at its start.
template <class F>
int64_t peakOf(F&& fn) {
  const int64_t base = live.load();
  peak.store(base);
  fn();
  return peak.load() - base;
}
}  // namespace heap

extern "C" {
void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  heap::added(p);
  return p;
}
void* calloc(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  heap::added(p);
  return p;
}
void* realloc(void* old, size_t n) {
  const int64_t before = old ? static_cast<int64_t>(malloc_usable_size(old)) : 0;
  void* p = __libc_realloc(old, n);
  if (p || n == 0) {  // moved, resized or (size 0) freed; on failure the old block stays
    heap::live.fetch_sub(before);
    heap::added(p);
  }
  return p;
}
void free(void* p) {
  heap::removed(p);
  __libc_free(p);
}
void* memalign(size_t align, size_t n) {
  void* p = __libc_memalign(align, n);
  heap::added(p);
  return p;
}
void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }
int posix_memalign(void** out, size_t align, size_t n) {
  void* p = memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(size_t n) { return memalign(4096, n); }
void* pvalloc(size_t n) { return memalign(4096, (n + 4095) & ~size_t{4095}); }
}

namespace {

using orm::testsupport::Backend;
using orm::testsupport::TestDatabase;
using Clock = std::chrono::steady_clock;

constexpr int kTenants = 10;
constexpr int kSubmissions = 100'000;
constexpr int kSpreadDays = 120;  // some lie before the 90 days the chart shows

// The status of the i-th submission: mostly sent, the rest spread over the others.
std::string_view statusOf(int i) {
  static constexpr std::string_view kMix[20] = {
      "sent",    "sent",    "sent",      "sent",   "sent",     "sent",        "sent",
      "sent",    "sent",    "sent",      "sent",   "sent",     "quarantined", "quarantined",
      "blocked", "blocked", "discarded", "failed", "released", "received"};
  return kMix[i % 20];
}

// The database, the tenants and the read model filled directly (the worker would take minutes to
// fold 100,000 submissions; the statistics read only the read model).
struct Fixture {
  std::unique_ptr<TestDatabase> tmp;
  std::unique_ptr<orm::DB> db;
  std::unique_ptr<services::GatewayService> gateway;
  std::vector<domain::Tenant> tenants;

  orm::Status open(Backend b) {
    auto d = TestDatabase::create(b);
    if (!d) return orm::fail(d.error());
    tmp = std::move(*d);
    auto h = storage::Open(orm::Context::Background(), tmp->driver(), std::string(32, 'k'));
    if (!h) return orm::fail(h.error());
    db = std::move(*h);
    gateway = std::make_unique<services::GatewayService>(
        *db, repositories::TenantRepository(*db), repositories::NonceRepository(*db),
        repositories::OutboundRepository(*db), repositories::BlocklistRepository(*db),
        reputation::New(), std::make_shared<pipeline::RateLimiter>(), logging::Logger());
    auto svc = services::TenantService(repositories::TenantRepository(*db));
    for (int i = 0; i < kTenants; ++i) {
      auto t = svc.Create(
          orm::Context::Background(),
          services::TenantInput{
              .Name = fmt::format("site {}", i), .Recipient = "owner@example.org", .Active = true});
      if (!t) return orm::fail(t.error());
      tenants.push_back(std::move(*t));
    }
    return fill();
  }

  orm::Status fill() {
    const orm::Model& m = *db->registry().find(typeid(domain::Submission));
    std::vector<std::string> cols = {"id"};
    for (const auto& f : m.fields) cols.push_back(f.column);
    for (const char* c : {"tenant_id", "geo", "aggregate_seq"}) cols.push_back(c);
    const std::string insert = orm::insertSQL(m.table, cols);
    // Whole seconds: stored times compare as text, where a fraction sorts before its second.
    const auto now = orm::Time::fromUnix(orm::Time::now().unix());
    const auto ctx = orm::Context::Background();
    constexpr int kBatch = 5000;
    for (int start = 0; start < kSubmissions; start += kBatch) {
      auto st = db->Tx(ctx, [&](orm::Tx& tx) -> orm::Status {
        for (int i = start; i < start + kBatch; ++i) {
          domain::Submission s;
          s.ReceivedAt =
              now.add(-std::chrono::seconds(int64_t{i} * kSpreadDays * 86400 / kSubmissions));
          s.Origin = "https://shop.example";
          s.IPHash = std::string(32, 'a');
          s.FormID = "contact";
          s.Fields = {{"name", "Erika Mustermann"},
                      {"email", "erika@example.org"},
                      {"message", std::string(400, 'x')}};
          s.ReplyTo = "erika@example.org";
          s.Score = 3;
          s.ScoreReasons = {"links"};
          s.Status = std::string(statusOf(i));
          orm::Args args{orm::NewID().String()};
          for (const auto& f : m.fields) {
            auto v = orm::encodeField(nullptr, f, &s);
            if (!v) return orm::fail(v.error());
            args.push_back(std::move(*v));
          }
          args.emplace_back(tenants[static_cast<size_t>(i % kTenants)].OrmTenantID.String());
          args.emplace_back(std::string("local"));
          args.emplace_back(int64_t{3});
          if (auto r = tx.q().exec(ctx, insert, args); !r) return orm::fail(r.error());
        }
        return {};
      });
      if (!st) return st;
    }
    return {};
  }
};

// Traffic as the query builder gives it: every tenant's whole rows of the period, counted by
// their local date.
orm::Result<std::vector<services::TrafficDay>> plainTraffic(Fixture& f, int days) {
  const std::time_t t = std::time(nullptr);
  std::tm today{};
  localtime_r(&t, &today);
  std::tm first = today;
  first.tm_hour = first.tm_min = first.tm_sec = 0;
  first.tm_mday -= days - 1;
  first.tm_isdst = -1;
  const orm::Time since = orm::Time::fromUnix(std::mktime(&first));
  std::vector<services::TrafficDay> out;
  std::map<std::string, size_t> index;
  for (int i = 0; i < days; ++i) {
    std::tm d = first;
    d.tm_mday += i;
    d.tm_isdst = -1;
    std::mktime(&d);
    std::string date = fmt::format("{:04}-{:02}-{:02}", d.tm_year + 1900, d.tm_mon + 1, d.tm_mday);
    index[date] = out.size();
    out.push_back({.Date = std::move(date)});
  }
  auto all = repositories::TenantRepository(*f.db).FindAll(orm::Context::Background());
  if (!all) return orm::fail(all.error());
  for (const auto& tenant : *all) {
    auto subs = orm::Query<domain::Submission>(
                    *f.db, orm::WithTenant(orm::Context::Background(), tenant.OrmTenantID))
                    .Where(orm::Gte("ReceivedAt", since))
                    .All();
    if (!subs) return orm::fail(subs.error());
    for (const auto& s : *subs) {
      const std::time_t at = static_cast<std::time_t>(s->ReceivedAt.unix());
      std::tm local{};
      localtime_r(&at, &local);
      auto it = index.find(
          fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday));
      if (it == index.end()) continue;
      if (s->Status == "sent")
        ++out[it->second].Sent;
      else if (s->Status == "blocked" || s->Status == "discarded" || s->Status == "quarantined")
        ++out[it->second].Spam;
    }
  }
  return out;
}

// Stats as five counts.
orm::Result<services::Stats> plainStats(Fixture& f, const domain::Tenant& tenant) {
  const auto ctx = orm::WithTenant(orm::Context::Background(), tenant.OrmTenantID);
  services::Stats s;
  auto total = orm::Query<domain::Submission>(*f.db, ctx).Count();
  if (!total) return orm::fail(total.error());
  s.Total = *total;
  for (auto [status, out] : {std::pair{"sent", &s.Sent},
                             {"quarantined", &s.Quarantined},
                             {"blocked", &s.Blocked},
                             {"failed", &s.Failed}}) {
    auto n = orm::Query<domain::Submission>(*f.db, ctx).Where(orm::Eq("Status", status)).Count();
    if (!n) return orm::fail(n.error());
    *out = *n;
  }
  return s;
}

// Made on first use, closed before the program's static objects go away.
std::map<Backend, std::unique_ptr<Fixture>>& fixtures() {
  static std::map<Backend, std::unique_ptr<Fixture>> made;
  return made;
}

Fixture* fixture(Backend b, std::string& err) {
  auto& f = fixtures()[b];
  if (!f) {
    f = std::make_unique<Fixture>();
    if (auto st = f->open(b); !st) {
      err = st.error().text();
      f.reset();
    }
  }
  return f.get();
}

struct Totals {
  Clock::duration svc{}, base{};
  int64_t svcPeak = 0, basePeak = 0;
  int64_t n = 0;

  void report(benchmark::State& state) const {
    const double svcMs = std::chrono::duration<double, std::milli>(svc).count() / double(n);
    const double baseMs = std::chrono::duration<double, std::milli>(base).count() / double(n);
    state.counters["svc_ms"] = svcMs;
    state.counters["base_ms"] = baseMs;
    state.counters["ratio"] = svcMs / baseMs;
    state.counters["svc_peak_KiB"] = double(svcPeak) / 1024;
    state.counters["base_peak_KiB"] = double(basePeak) / 1024;
  }
};

// Runs the service's call and the plain one alternately; both must give the same numbers.
template <class Svc, class Base>
void compare(benchmark::State& state, Svc&& svcCall, Base&& baseCall) {
  Totals t;
  for (auto _ : state) {
    decltype(svcCall()) got = orm::fail(orm::Error("not run"));
    decltype(baseCall()) want = orm::fail(orm::Error("not run"));
    auto t0 = Clock::now();
    t.svcPeak = std::max(t.svcPeak, heap::peakOf([&] { got = svcCall(); }));
    auto t1 = Clock::now();
    t.basePeak = std::max(t.basePeak, heap::peakOf([&] { want = baseCall(); }));
    auto t2 = Clock::now();
    if (!got) return state.SkipWithError(got.error().text().c_str());
    if (!want) return state.SkipWithError(want.error().text().c_str());
    if (orm::jsonDump(orm::toJson(*got)) != orm::jsonDump(orm::toJson(*want)))
      return state.SkipWithError("the service and the plain way disagree");
    t.svc += t1 - t0;
    t.base += t2 - t1;
    ++t.n;
  }
  t.report(state);
}

bool ready(benchmark::State& state, Backend b, Fixture*& f) {
  if (b == Backend::Postgres && orm::testsupport::pgTestDSN().empty()) {
    state.SkipWithError("PELORIN_TEST_PG_DSN is not set");
    return false;
  }
  std::string err;
  f = fixture(b, err);
  if (!f) state.SkipWithError(err.c_str());
  return f != nullptr;
}

void BM_Traffic90(benchmark::State& state, Backend b) {
  Fixture* f = nullptr;
  if (!ready(state, b, f)) return;
  auto svc =
      services::SubmissionService(*f->db, repositories::TenantRepository(*f->db), *f->gateway);
  compare(
      state, [&] { return svc.Traffic(orm::Context::Background(), 90); },
      [&] { return plainTraffic(*f, 90); });
}

void BM_Stats(benchmark::State& state, Backend b) {
  Fixture* f = nullptr;
  if (!ready(state, b, f)) return;
  auto svc =
      services::SubmissionService(*f->db, repositories::TenantRepository(*f->db), *f->gateway);
  const domain::Tenant& tenant = f->tenants.front();
  compare(
      state, [&] { return svc.Stats(orm::Context::Background(), tenant.ID); },
      [&] { return plainStats(*f, tenant); });
}

// Each call reads tens of thousands of rows; a few calls give a steady figure.
BENCHMARK_CAPTURE(BM_Traffic90, sqlite, Backend::SQLite)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Stats, sqlite, Backend::SQLite)->Iterations(10)->UseRealTime();
BENCHMARK_CAPTURE(BM_Traffic90, postgres, Backend::Postgres)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Stats, postgres, Backend::Postgres)->Iterations(10)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  fixtures().clear();
  benchmark::Shutdown();
  return 0;
}
