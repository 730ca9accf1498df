// One accepted submission's storage work through the service's storage (append received and
// scored to a new submission, queue one mail, consume one nonce) against the same rows written
// through the driver, interleaved in one run so both see the same machine state. Counters:
// orm_per_s and raw_per_s (submissions per second) and ratio (time through the storage per time
// through the driver). PostgreSQL runs when PELORIN_TEST_PG_DSN is set. On SQLite the background
// worker's projection commits without waiting for the disk; sqlite_synced_projection runs the
// same with synced projection commits, as the baseline of that setting.

#include <benchmark/benchmark.h>

#include <chrono>

#include "internal/domain/domain.h"
#include "internal/storage/repositories/repositories.h"
#include "internal/storage/storage.h"
#include "orm/es/aggregate.h"
#include "orm/sql/db_testing.h"
#include "raw_statements.h"

namespace {

using namespace std::chrono_literals;
using orm::testsupport::Backend;
using orm::testsupport::TestDatabase;
using Clock = std::chrono::steady_clock;

const domain::SubmissionReceived kReceived{
    .At = orm::Time::fromUnix(1717243200),
    .Origin = "https://example.org",
    .IPHash = std::string(64, 'a'),
    .FormID = "contact",
    .Fields = std::map<std::string, std::string>{{"name", "Erika Mustermann"},
                                                 {"email", "erika@example.org"},
                                                 {"message", std::string(400, 'x')}},
    .ReplyTo = "erika@example.org"};
const domain::SubmissionScored kScored{.Score = 1, .Reasons = std::vector<std::string>{"links"}};
const std::string kBody(600, 'b');

// A database brought up as the service does it, with one site.
struct Site {
  std::unique_ptr<TestDatabase> tmp;
  std::unique_ptr<orm::DB> db;
  domain::Tenant tenant;
  orm::Context ctx = orm::WithTenant(orm::Context::Background(), orm::SingleTenant);

  orm::Status open(Backend b, bool syncedProjections) {
    auto d = TestDatabase::create(b);
    if (!d) return orm::fail(d.error());
    tmp = std::move(*d);
    std::vector<orm::Option> extra;
    if (syncedProjections)
      extra.push_back([](orm::OpenOptions& o) { o.unsyncedProjections = false; });
    auto h =
        storage::detail::openWith(orm::Context::Background(), tmp->driver(), std::string(32, 'k'),
                                  storage::registerModels, std::move(extra));
    if (!h) return orm::fail(h.error());
    db = std::move(*h);
    tenant = domain::Tenant{.Name = "site",
                            .OrmTenantID = orm::SingleTenant,
                            .SiteKey = "site",
                            .SigningSecret = "secret",
                            .Recipient = "owner@example.org",
                            .Active = true};
    return repositories::TenantRepository(*db).Create(ctx, tenant);
  }
};

// The gateway's writes for one accepted submission.
orm::Status throughStorage(Site& s, int64_t i) {
  auto sub = orm::New<domain::Submission>(*s.db);
  if (auto pos = orm::Append(*sub, s.ctx, kReceived, kScored); !pos) return orm::fail(pos.error());
  domain::OutboundMail mail{.TenantID = s.tenant.ID,
                            .SubmissionID = sub->AggregateID(),
                            .Recipient = s.tenant.Recipient,
                            .ReplyTo = kReceived.ReplyTo,
                            .Subject = "Neue Nachricht",
                            .Body = kBody};
  if (auto st = repositories::OutboundRepository(*s.db).Enqueue(s.ctx, mail); !st) return st;
  return repositories::NonceRepository(*s.db).Consume(s.ctx, "nonce-" + std::to_string(i),
                                                      orm::Time::now().add(5min));
}

// The same rows through the driver: the two events in one transaction, then one INSERT each.
class Raw {
 public:
  orm::Status prepare(Site& s) {
    if (auto st = benchraw::submissionTypeIDs(*s.db, received_, scored_); !st) return st;
    receivedData_ = orm::marshal(kReceived);
    scoredData_ = orm::marshal(kScored);
    return {};
  }

  orm::Status write(Site& s, int64_t i) {
    const std::string tenant = orm::SingleTenant.String();
    const std::string now = orm::Time::now().storedText();
    const std::string aggregate = orm::NewID().String();
    auto events = s.db->Tx(s.ctx, [&](orm::Tx& tx) -> orm::Status {
      for (auto [aseq, type, data] :
           {std::tuple{1, received_, &receivedData_}, std::tuple{2, scored_, &scoredData_}}) {
        auto n = tx.q().exec(s.ctx, benchraw::kInsertEvent,
                             {aggregate, int64_t{aseq}, tenant, std::string("local"), ++seq_,
                              orm::NewID().String(), now, type, *data});
        if (!n) return orm::fail(n.error());
      }
      return {};
    });
    if (!events) return events;
    auto mail =
        s.db->q().exec(s.ctx, benchraw::kInsertMail,
                       {orm::NewID().String(), now, now, s.tenant.ID.String(), aggregate,
                        s.tenant.Recipient, kReceived.ReplyTo, std::string("Neue Nachricht"), kBody,
                        int64_t{0}, std::string("pending"), int64_t{0}, now, std::string()});
    if (!mail) return orm::fail(mail.error());
    auto nonce = s.db->q().exec(s.ctx, benchraw::kInsertNonce,
                                {orm::NewID().String(), "nonce-" + std::to_string(i), now,
                                 orm::Time::now().add(5min).storedText(), tenant});
    if (!nonce) return orm::fail(nonce.error());
    return {};
  }

 private:
  int64_t received_ = 0, scored_ = 0, seq_ = 0;
  std::string receivedData_, scoredData_;
};

void BM_AcceptedSubmission(benchmark::State& state, Backend b, bool syncedProjections) {
  if (b == Backend::Postgres && orm::testsupport::pgTestDSN().empty())
    return state.SkipWithError("PELORIN_TEST_PG_DSN is not set");
  // Separate databases: the raw path numbers its events itself.
  Site stored, written;
  Raw driver;
  auto ready = stored.open(b, syncedProjections);
  if (ready) ready = written.open(b, syncedProjections);
  if (ready) ready = driver.prepare(written);
  if (!ready) return state.SkipWithError(ready.error().text().c_str());

  Clock::duration ormTime{}, rawTime{};
  int64_t i = 0;
  for (auto _ : state) {
    ++i;
    const auto t0 = Clock::now();
    if (auto st = throughStorage(stored, i); !st)
      return state.SkipWithError(st.error().text().c_str());
    const auto t1 = Clock::now();
    if (auto st = driver.write(written, i); !st)
      return state.SkipWithError(st.error().text().c_str());
    ormTime += t1 - t0;
    rawTime += Clock::now() - t1;
  }
  const double ormSec = std::chrono::duration<double>(ormTime).count();
  const double rawSec = std::chrono::duration<double>(rawTime).count();
  state.counters["orm_per_s"] = static_cast<double>(i) / ormSec;
  state.counters["raw_per_s"] = static_cast<double>(i) / rawSec;
  state.counters["ratio"] = ormSec / rawSec;
}

BENCHMARK_CAPTURE(BM_AcceptedSubmission, sqlite_synced_projection, Backend::SQLite, true)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_AcceptedSubmission, sqlite, Backend::SQLite, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_AcceptedSubmission, postgres, Backend::Postgres, false)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
