// GatewayService::Submit for accepted submissions (a five-field form with valid token, proof of
// work and reply address, confirmation on) against the raw driver doing the same storage work
// (tenant lookup, nonce, blocklist read, quota count, the received and scored events each in
// its own transaction, notification and confirmation rows), interleaved in one run. SQLite runs
// with durable commits (synchronous FULL); PostgreSQL when PELORIN_TEST_PG_DSN is set. A fake
// clock steps past the rate windows between submissions; the limits stay as they are.
// Counters: submit_per_s, raw_per_s and ratio (Submit's rate over the raw rate), and the same
// against a raw path that also makes the storage layer's own reads (raw_guarded_per_s,
// ratio_guarded). Challenge is measured alone per call (tenant lookup and signing), and so is the
// tenant lookup by site key on SQLite, the part of it that queues for the one writer connection.

#include <benchmark/benchmark.h>

#include <chrono>

#include "internal/pipeline/pow.h"
#include "internal/pipeline/token.h"
#include "internal/services/gateway_service.h"
#include "internal/storage/repositories/local_day.h"
#include "internal/storage/storage.h"
#include "orm/es/aggregate.h"
#include "orm/sql/db_testing.h"
#include "raw_statements.h"

namespace {

using namespace std::chrono_literals;
using orm::testsupport::Backend;
using orm::testsupport::TestDatabase;
using Clock = std::chrono::steady_clock;

constexpr int kDifficulty = 10;
const std::string kOrigin = "https://www.example.org";

const std::map<std::string, std::string> kForm = {
    {"_gw_form", "kontakt"},
    {"_gw_reply", "erika.mustermann@example.org"},
    {"name", "Erika Mustermann"},
    {"phone", "+49 30 1234567"},
    {"subject", "Anfrage zu Ihrem Angebot"},
    {"message",
     "Guten Tag,\n\nich interessiere mich für Ihr Angebot und hätte gern weitere "
     "Informationen zu Preisen und Lieferzeiten. Bitte melden Sie sich bei mir.\n\n"
     "Mit freundlichen Grüßen\nErika Mustermann"},
    {"company", "Mustermann GmbH"}};

// A database brought up as the service does it, with one site.
struct Site {
  std::unique_ptr<TestDatabase> tmp;
  std::unique_ptr<orm::DB> db;
  domain::Tenant tenant;

  orm::Status open(Backend b) {
    auto d = TestDatabase::create(b);
    if (!d) return orm::fail(d.error());
    tmp = std::move(*d);
    auto h = storage::Open(orm::Context::Background(), tmp->driver(), std::string(32, 'k'));
    if (!h) return orm::fail(h.error());
    db = std::move(*h);
    if (b == Backend::SQLite) {
      auto n = db->q().exec(orm::Context::Background(), "PRAGMA synchronous = FULL", {});
      if (!n) return orm::fail(n.error());
    }
    tenant = domain::Tenant{.Name = "Beispiel GmbH",
                            .OrmTenantID = orm::NewID(),
                            .SiteKey = "bench-site-key",
                            .SigningSecret = "Jx2mYkq0r7Vb3pZtQ8wN5sHd1cLfG4aE9uKoRiTy6Wg",
                            .Recipient = "kontakt@example.org",
                            .Origins = {kOrigin},
                            .DailyQuota = 1000000000,
                            .PowDifficulty = kDifficulty,
                            .ConfirmEnabled = true,
                            .ConfirmBody = "Vielen Dank für Ihre Nachricht. Wir melden uns bald.",
                            .Active = true};
    if (auto st = repositories::TenantRepository(*db).Create(orm::Context::Background(), tenant);
        !st)
      return st;
    auto reg = db->tenants().Create(orm::Context::Background(),
                                    orm::TenantRecord{.ID = tenant.OrmTenantID, .Name = "bench"});
    if (!reg) return orm::fail(reg.error());
    return {};
  }
};

struct Gateway {
  Site site;
  orm::ManualClock clock{orm::Time::fromUnix(1717408800)};
  std::unique_ptr<services::GatewayService> gw;

  orm::Status open(Backend b) {
    if (auto st = site.open(b); !st) return st;
    auto& db = *site.db;
    gw = std::make_unique<services::GatewayService>(
        db, repositories::TenantRepository(db), repositories::NonceRepository(db),
        repositories::OutboundRepository(db), repositories::BlocklistRepository(db),
        reputation::New(), std::make_shared<pipeline::RateLimiter>(clock), logging::Logger());
    gw->SetClock(clock);
    return {};
  }

  // A fresh post, as a browser would send it; its token was issued 20 s ago.
  services::SubmitInput post() const {
    services::SubmitInput in{.SiteKey = site.tenant.SiteKey,
                             .Challenge = pipeline::NewChallenge(site.tenant.SiteKey, kOrigin,
                                                                 kDifficulty, clock.now().add(-20s))
                                              .Sign(site.tenant.SigningSecret),
                             .Fields = kForm,
                             .Origin = kOrigin,
                             .IP = "198.51.100.23"};
    for (int i = 0;; ++i) {
      if (pipeline::VerifyPow(in.Challenge, std::to_string(i), kDifficulty)) {
        in.PowSolution = std::to_string(i);
        return in;
      }
    }
  }
};

// The storage work of one accepted submission, written by hand through the driver. Guarded, it
// also makes the event store's and the repository's own reads: the append lock on PostgreSQL,
// the aggregate's top and the geo sequence, and the check of the mail's tenant reference.
class Raw {
 public:
  explicit Raw(bool guarded = false) : guarded_(guarded) {}

  orm::Status prepare(Site& s) {
    if (auto st = benchraw::submissionTypeIDs(*s.db, received_, scored_); !st) return st;
    const std::map<std::string, std::string> fields(std::next(kForm.begin(), 2), kForm.end());
    receivedData_ = orm::marshal(domain::SubmissionReceived{.At = orm::Time::now(),
                                                            .Origin = kOrigin,
                                                            .IPHash = std::string(32, 'a'),
                                                            .FormID = "kontakt",
                                                            .Fields = fields,
                                                            .ReplyTo = "erika@example.org"});
    scoredData_ = orm::marshal(domain::SubmissionScored{.Score = 0});
    body_ = services::GatewayService::RenderBody(kOrigin, "kontakt", fields, "erika@example.org");
    return {};
  }

  orm::Status write(Site& s, int64_t i) {
    const orm::Context ctx = orm::Context::Background();
    auto& q = s.db->q();
    const std::string tenant = s.tenant.OrmTenantID.String();
    const std::string now = orm::Time::now().storedText();
    const std::string aggregate = orm::NewID().String();
    auto check = [](auto r) -> orm::Status {
      if (!r) return orm::fail(r.error());
      return {};
    };
    if (auto st = check(q.query(ctx, kSelectTenant, {s.tenant.SiteKey})); !st) return st;
    if (auto st = check(q.exec(ctx, benchraw::kInsertNonce,
                               {orm::NewID().String(), "nonce-" + std::to_string(i), now,
                                orm::Time::now().add(10min).storedText(), tenant}));
        !st)
      return st;
    if (auto st = check(q.query(ctx, kSelectBlocklist, {})); !st) return st;
    const orm::Time today = repositories::startOfLocalDay(s.db->clock().now());
    if (auto st = check(q.query(ctx, kCountMail,
                                {s.tenant.ID.String(), today.storedText(), std::string("failed")}));
        !st)
      return st;
    for (auto [aseq, type, data] :
         {std::tuple{1, received_, &receivedData_}, std::tuple{2, scored_, &scoredData_}}) {
      auto st = s.db->Tx(ctx, [&](orm::Tx& tx) -> orm::Status {
        if (guarded_) {
          if (s.tmp->backend() == Backend::Postgres)
            if (auto st = check(tx.q().query(ctx, kLock, {std::string("submission_events")})); !st)
              return st;
          if (auto st = check(tx.q().query(ctx, kTop, {aggregate})); !st) return st;
          if (aseq == 1)
            if (auto st = check(tx.q().query(ctx, kGeoSeq, {std::string("local")})); !st) return st;
        }
        return check(tx.q().exec(ctx, benchraw::kInsertEvent,
                                 {aggregate, int64_t{aseq}, tenant, std::string("local"), ++seq_,
                                  orm::NewID().String(), now, type, *data}));
      });
      if (!st) return st;
    }
    for (bool confirmation : {false, true}) {
      if (guarded_)
        if (auto st = check(q.query(ctx, kRefTenant, {s.tenant.ID.String()})); !st) return st;
      auto st = check(q.exec(ctx, benchraw::kInsertMail,
                             {orm::NewID().String(), now, now, s.tenant.ID.String(), aggregate,
                              confirmation ? std::string("erika@example.org") : s.tenant.Recipient,
                              confirmation ? s.tenant.Recipient : std::string("erika@example.org"),
                              std::string("Neue Formular-Nachricht — Beispiel GmbH (kontakt)"),
                              confirmation ? s.tenant.ConfirmBody : body_, int64_t{confirmation},
                              std::string("pending"), int64_t{0}, now, std::string()}));
      if (!st) return st;
    }
    return {};
  }

 private:
  static constexpr const char* kSelectTenant = "SELECT * FROM tenant WHERE site_key = ? LIMIT 1";
  static constexpr const char* kSelectBlocklist =
      "SELECT * FROM blocklist_entry ORDER BY created_at DESC";
  static constexpr const char* kCountMail =
      "SELECT COUNT(*) FROM outbound_mail WHERE tenant_id = ? AND created_at >= ? AND status <> ?";

  static constexpr const char* kLock = "SELECT pg_advisory_xact_lock(hashtext(?))";
  static constexpr const char* kTop =
      "SELECT a.cur, a.geo, COALESCE((SELECT MAX(e.seq) FROM submission_events e WHERE e.geo = "
      "a.geo), 0) FROM (SELECT aggregate_seq AS cur, geo FROM submission_events WHERE "
      "aggregate_id = ? ORDER BY aggregate_seq DESC LIMIT 1) a";
  static constexpr const char* kGeoSeq =
      "SELECT COALESCE(MAX(seq), 0) FROM submission_events WHERE geo = ?";
  static constexpr const char* kRefTenant = "SELECT 1 FROM tenant WHERE id = ?";

  bool guarded_;
  int64_t received_ = 0, scored_ = 0, seq_ = 0;
  std::string receivedData_, scoredData_, body_;
};

bool noPostgres(benchmark::State& state, Backend b) {
  if (b == Backend::Postgres && orm::testsupport::pgTestDSN().empty()) {
    state.SkipWithError("PELORIN_TEST_PG_DSN is not set");
    return true;
  }
  return false;
}

void BM_Submit(benchmark::State& state, Backend b) {
  if (noPostgres(state, b)) return;
  // Separate databases: the raw paths number their events themselves.
  Gateway g;
  Site written, guardedSite;
  Raw driver, guarded(true);
  auto ready = g.open(b);
  if (ready) ready = written.open(b);
  if (ready) ready = driver.prepare(written);
  if (ready) ready = guardedSite.open(b);
  if (ready) ready = guarded.prepare(guardedSite);
  if (!ready) return state.SkipWithError(ready.error().text().c_str());

  const orm::Context ctx = orm::Context::Background();
  Clock::duration submitTime{}, rawTime{}, guardedTime{};
  int64_t i = 0;
  for (auto _ : state) {
    ++i;
    g.clock.advance(61s);  // past every rate window
    const services::SubmitInput in = g.post();
    const auto t0 = Clock::now();
    if (auto st = g.gw->Submit(ctx, in); !st) return state.SkipWithError(st.error().text().c_str());
    const auto t1 = Clock::now();
    if (auto st = driver.write(written, i); !st)
      return state.SkipWithError(st.error().text().c_str());
    const auto t2 = Clock::now();
    if (auto st = guarded.write(guardedSite, i); !st)
      return state.SkipWithError(st.error().text().c_str());
    submitTime += t1 - t0;
    rawTime += t2 - t1;
    guardedTime += Clock::now() - t2;
  }
  auto perSecond = [i](Clock::duration d) {
    return static_cast<double>(i) / std::chrono::duration<double>(d).count();
  };
  state.counters["submit_per_s"] = perSecond(submitTime);
  state.counters["raw_per_s"] = perSecond(rawTime);
  state.counters["ratio"] = perSecond(submitTime) / perSecond(rawTime);
  // How much of the gap the storage layer's own reads explain.
  state.counters["raw_guarded_per_s"] = perSecond(guardedTime);
  state.counters["ratio_guarded"] = perSecond(submitTime) / perSecond(guardedTime);
}

void BM_Challenge(benchmark::State& state, Backend b) {
  if (noPostgres(state, b)) return;
  Gateway g;
  if (auto st = g.open(b); !st) return state.SkipWithError(st.error().text().c_str());
  const orm::Context ctx = orm::Context::Background();
  for (auto _ : state) {
    g.clock.advance(3s);  // 20 per minute, below the limit of 30
    auto r = g.gw->Challenge(ctx, g.site.tenant.SiteKey, kOrigin, "198.51.100.23");
    if (!r) return state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r->Token);
  }
}

void BM_FindBySiteKey(benchmark::State& state, Backend b) {
  if (noPostgres(state, b)) return;
  Gateway g;
  if (auto st = g.open(b); !st) return state.SkipWithError(st.error().text().c_str());
  const orm::Context ctx = orm::Context::Background();
  auto repo = repositories::TenantRepository(*g.site.db);
  for (auto _ : state) {
    auto r = repo.FindBySiteKey(ctx, g.site.tenant.SiteKey);
    if (!r) return state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r->Name);
  }
}
BENCHMARK_CAPTURE(BM_FindBySiteKey, sqlite, Backend::SQLite)->UseRealTime();

BENCHMARK_CAPTURE(BM_Submit, sqlite, Backend::SQLite)->UseRealTime()->MinTime(3);
BENCHMARK_CAPTURE(BM_Submit, postgres, Backend::Postgres)->UseRealTime()->MinTime(3);
BENCHMARK_CAPTURE(BM_Challenge, sqlite, Backend::SQLite)->UseRealTime();
BENCHMARK_CAPTURE(BM_Challenge, postgres, Backend::Postgres)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
