// The checks that run on every admin request, and one login, each interleaved in one run with a
// baseline that does only the database work it cannot avoid, so both see the same machine state:
// ValidateToken against the user lookup by ID; APIKeyService::Validate against the repository
// calls it makes (key by hash, owner by ID, last-use write); Login against one Argon2id check of
// the same hash. Counters: per_s (calls per second through the service), base_per_s, and ratio
// (time through the service per baseline time). PostgreSQL runs when PELORIN_TEST_PG_DSN is set.

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>

#include "internal/password/password.h"
#include "internal/services/apikey_service.h"
#include "internal/services/auth_service.h"
#include "internal/services/user_service.h"
#include "internal/storage/repositories/repositories.h"
#include "internal/storage/storage.h"
#include "orm/base/digest.h"
#include "orm/sql/db_testing.h"

namespace {

using namespace std::chrono_literals;
using orm::testsupport::Backend;
using orm::testsupport::TestDatabase;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPassword = "bench-password-1";

// A database brought up as the service does it, with one administrator and one API key.
struct Setup {
  std::unique_ptr<TestDatabase> tmp;
  std::unique_ptr<orm::DB> db;
  orm::Context ctx = orm::Context::Background();
  domain::User admin;
  std::string token, apiKey;

  orm::Status open(Backend b) {
    auto d = TestDatabase::create(b);
    if (!d) return orm::fail(d.error());
    tmp = std::move(*d);
    auto h = storage::Open(ctx, tmp->driver(), std::string(32, 'k'));
    if (!h) return orm::fail(h.error());
    db = std::move(*h);
    auto u = services::UserService(users()).CreateUser(ctx, "admin", "admin@example.org", kPassword,
                                                       "", "", {"admin"});
    if (!u) return orm::fail(u.error());
    admin = *u;
    auto login = auth().Login(ctx, "admin", kPassword);
    if (!login) return orm::fail(login.error());
    token = login->Token;
    auto key = keys().Create(ctx, "bench", "", std::nullopt, admin.ID);
    if (!key) return orm::fail(key.error());
    apiKey = key->Key;
    return {};
  }
  repositories::UserRepository users() { return repositories::UserRepository(*db); }
  services::AuthService auth() { return services::AuthService(users(), "bench-secret", 60min); }
  services::APIKeyService keys() {
    return services::APIKeyService(repositories::APIKeyRepository(*db), users());
  }
};

void compare(benchmark::State& state, Backend b, const std::function<orm::Status(Setup&)>& service,
             const std::function<orm::Status(Setup&)>& baseline) {
  if (b == Backend::Postgres && orm::testsupport::pgTestDSN().empty())
    return state.SkipWithError("PELORIN_TEST_PG_DSN is not set");
  Setup s;
  if (auto st = s.open(b); !st) return state.SkipWithError(st.error().text().c_str());
  Clock::duration serviceTime{}, baseTime{};
  int64_t n = 0;
  auto timed = [&](const std::function<orm::Status(Setup&)>& fn, Clock::duration& total) {
    const auto t0 = Clock::now();
    auto st = fn(s);
    total += Clock::now() - t0;
    return st;
  };
  for (auto _ : state) {
    // Taking turns at going first, so neither side always finds the caches warmed by the other.
    const bool serviceFirst = ++n % 2 == 1;
    auto first = serviceFirst ? timed(service, serviceTime) : timed(baseline, baseTime);
    if (!first) return state.SkipWithError(first.error().text().c_str());
    auto second = serviceFirst ? timed(baseline, baseTime) : timed(service, serviceTime);
    if (!second) return state.SkipWithError(second.error().text().c_str());
  }
  const double serviceSec = std::chrono::duration<double>(serviceTime).count();
  const double baseSec = std::chrono::duration<double>(baseTime).count();
  state.counters["per_s"] = static_cast<double>(n) / serviceSec;
  state.counters["base_per_s"] = static_cast<double>(n) / baseSec;
  state.counters["ratio"] = serviceSec / baseSec;
}

template <class R>
orm::Status ok(const orm::Result<R>& r) {
  if (!r) return orm::fail(r.error());
  return {};
}

void BM_ValidateToken(benchmark::State& state, Backend b) {
  compare(
      state, b, [](Setup& s) { return ok(s.auth().ValidateToken(s.ctx, s.token)); },
      [](Setup& s) { return ok(s.users().FindByID(s.ctx, s.admin.ID)); });
}

void BM_APIKeyValidate(benchmark::State& state, Backend b) {
  compare(
      state, b, [](Setup& s) { return ok(s.keys().Validate(s.ctx, s.apiKey)); },
      [hash = std::string()](Setup& s) mutable -> orm::Status {
        if (hash.empty()) hash = services::detail::hashKey(s.apiKey);
        auto keys = repositories::APIKeyRepository(*s.db);
        auto key = keys.FindActiveByHash(s.ctx, hash);
        if (!key) return orm::fail(key.error());
        if (auto owner = s.users().FindByID(s.ctx, key->UserID); !owner)
          return orm::fail(owner.error());
        return keys.TouchLastUsed(s.ctx, key->ID);
      });
}

void BM_Login(benchmark::State& state, Backend b) {
  compare(
      state, b, [](Setup& s) { return ok(s.auth().Login(s.ctx, "admin", kPassword)); },
      [](Setup& s) { return ok(password::Check(s.ctx, kPassword, s.admin.PasswordHash)); });
}

// The token check without the database: parsing and verifying against the one HMAC it needs.
void BM_ParseToken(benchmark::State& state) {
  const auto now = orm::Time::now();
  const std::string token = services::detail::signToken({.Username = "admin",
                                                         .Issuer = "pelorin",
                                                         .Subject = orm::NewID().String(),
                                                         .ExpiresAt = now.unix() + 3600,
                                                         .IssuedAt = now.unix()},
                                                        "bench-secret");
  const std::string_view input = std::string_view(token).substr(0, token.rfind('.'));
  Clock::duration parseTime{}, macTime{};
  int64_t n = 0;
  for (auto _ : state) {
    ++n;
    const auto t0 = Clock::now();
    auto claims = services::detail::parseToken(token, "bench-secret", now);
    if (!claims) return state.SkipWithError(claims.error().text().c_str());
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(orm::hmacSHA256("bench-secret", input));
    parseTime += t1 - t0;
    macTime += Clock::now() - t1;
  }
  const double parseSec = std::chrono::duration<double>(parseTime).count();
  const double macSec = std::chrono::duration<double>(macTime).count();
  state.counters["per_s"] = static_cast<double>(n) / parseSec;
  state.counters["base_per_s"] = static_cast<double>(n) / macSec;
  state.counters["ratio"] = parseSec / macSec;
}

BENCHMARK(BM_ParseToken)->UseRealTime();
BENCHMARK_CAPTURE(BM_ValidateToken, sqlite, Backend::SQLite)->UseRealTime();
BENCHMARK_CAPTURE(BM_ValidateToken, postgres, Backend::Postgres)->UseRealTime();
BENCHMARK_CAPTURE(BM_APIKeyValidate, sqlite, Backend::SQLite)->UseRealTime();
BENCHMARK_CAPTURE(BM_APIKeyValidate, postgres, Backend::Postgres)->UseRealTime();
BENCHMARK_CAPTURE(BM_Login, sqlite, Backend::SQLite)->UseRealTime()->Iterations(20);
BENCHMARK_CAPTURE(BM_Login, postgres, Backend::Postgres)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
