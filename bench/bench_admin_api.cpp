// One authenticated admin read through the whole HTTP application, GET /api/v1/tenants with a
// bearer token and with an API key, interleaved in one run with GET /api/v1/health (the same
// transport, chain and answer writing, but no credentials and no database), each on a keep-alive
// connection of its own. The tenant list holds ten tenants. Counters: per_s (requests per second
// of the admin read), base_per_s (health) and ratio (time per admin read per health request).
// PostgreSQL runs when PELORIN_TEST_PG_DSN is set.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "internal/api/controllers/app_testing.h"
#include "internal/api/controllers/views.h"
#include "internal/api/server/client_testing.h"
#include "internal/storage/storage.h"
#include "orm/sql/db_testing.h"

namespace {

using orm::testsupport::Backend;
using orm::testsupport::TestDatabase;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPassword = "bench-password-1";

struct Setup {
  std::unique_ptr<TestDatabase> tmp;
  std::unique_ptr<orm::DB> db;
  std::unique_ptr<controllers::testsupport::AdminApp> app;
  std::string token, apiKey;

  orm::Status open(Backend b) {
    const orm::Context ctx = orm::Context::Background();
    auto d = TestDatabase::create(b);
    if (!d) return orm::fail(d.error());
    tmp = std::move(*d);
    auto h = storage::Open(ctx, tmp->driver(), std::string(32, 'k'));
    if (!h) return orm::fail(h.error());
    db = std::move(*h);
    app = std::make_unique<controllers::testsupport::AdminApp>(*db);
    auto u = app->users.CreateUser(ctx, "admin", "admin@example.org", kPassword, "", "", {"admin"});
    if (!u) return orm::fail(u.error());
    auto login = app->auth.Login(ctx, "admin", kPassword);
    if (!login) return orm::fail(login.error());
    token = login->Token;
    auto key = app->keys.Create(ctx, "bench", "read", std::nullopt, u->ID);
    if (!key) return orm::fail(key.error());
    apiKey = key->Key;
    for (int i = 0; i < 10; ++i) {
      services::TenantInput in{.Name = "shop " + std::to_string(i),
                               .Recipient = "owner@example.org",
                               .Origins = {"https://shop.example"},
                               .Active = true};
      if (auto t = app->tenants.Create(ctx, in); !t) return orm::fail(t.error());
    }
    return {};
  }
};

void compare(benchmark::State& state, Backend b, bool withKey) {
  if (b == Backend::Postgres && orm::testsupport::pgTestDSN().empty())
    return state.SkipWithError("PELORIN_TEST_PG_DSN is not set");
  Setup s;
  if (auto st = s.open(b); !st) return state.SkipWithError(st.error().text().c_str());
  const std::string credential =
      withKey ? "X-API-Key: " + s.apiKey : "Authorization: Bearer " + s.token;
  const std::string tenants =
      server::testsupport::RawRequest("GET", "/api/v1/tenants", {credential});
  const std::string health = server::testsupport::RawRequest("GET", "/api/v1/health");
  server::testsupport::Conn adminConn(s.app->port()), healthConn(s.app->port());
  Clock::duration adminTime{}, baseTime{};
  int64_t n = 0;
  auto timed = [](server::testsupport::Conn& c, const std::string& req, Clock::duration& total,
                  int want) {
    const auto t0 = Clock::now();
    c.send(req);
    auto r = c.read();
    total += Clock::now() - t0;
    return r && r->status == want;
  };
  for (auto _ : state) {
    // Taking turns at going first, so neither side always finds the caches warmed by the other.
    const bool adminFirst = ++n % 2 == 1;
    bool ok = adminFirst ? timed(adminConn, tenants, adminTime, 200)
                         : timed(healthConn, health, baseTime, 200);
    ok = ok && (adminFirst ? timed(healthConn, health, baseTime, 200)
                           : timed(adminConn, tenants, adminTime, 200));
    if (!ok) return state.SkipWithError("unexpected answer");
  }
  const double adminSec = std::chrono::duration<double>(adminTime).count();
  const double baseSec = std::chrono::duration<double>(baseTime).count();
  state.counters["per_s"] = static_cast<double>(n) / adminSec;
  state.counters["base_per_s"] = static_cast<double>(n) / baseSec;
  state.counters["ratio"] = adminSec / baseSec;
}

// The handler's own work (ten tenant views written as JSON) against the service call it wraps.
void BM_TenantListAnswer(benchmark::State& state) {
  Setup s;
  if (auto st = s.open(Backend::SQLite); !st) return state.SkipWithError(st.error().text().c_str());
  const orm::Context ctx = orm::Context::Background();
  Clock::duration viewTime{}, listTime{};
  int64_t n = 0;
  for (auto _ : state) {
    ++n;
    const auto t0 = Clock::now();
    auto list = s.app->tenants.List(ctx);
    if (!list) return state.SkipWithError(list.error().text().c_str());
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(
        orm::jsonDump(controllers::viewList(*list, controllers::toTenantView)));
    viewTime += Clock::now() - t1;
    listTime += t1 - t0;
  }
  const double viewSec = std::chrono::duration<double>(viewTime).count();
  const double listSec = std::chrono::duration<double>(listTime).count();
  state.counters["per_s"] = static_cast<double>(n) / viewSec;
  state.counters["base_per_s"] = static_cast<double>(n) / listSec;
  state.counters["ratio"] = viewSec / listSec;
}

void BM_TenantsBearer(benchmark::State& state, Backend b) { compare(state, b, false); }
void BM_TenantsAPIKey(benchmark::State& state, Backend b) { compare(state, b, true); }

BENCHMARK(BM_TenantListAnswer)->UseRealTime();
BENCHMARK_CAPTURE(BM_TenantsBearer, sqlite, Backend::SQLite)->UseRealTime();
BENCHMARK_CAPTURE(BM_TenantsBearer, postgres, Backend::Postgres)->UseRealTime();
BENCHMARK_CAPTURE(BM_TenantsAPIKey, sqlite, Backend::SQLite)->UseRealTime();
BENCHMARK_CAPTURE(BM_TenantsAPIKey, postgres, Backend::Postgres)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
