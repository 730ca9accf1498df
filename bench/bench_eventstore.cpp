// Append of one event in its own transaction against raw inserts of the same rows through the
// driver, and Load of a three-event aggregate. PostgreSQL runs when PELORIN_TEST_PG_DSN is set.

#include <benchmark/benchmark.h>

#include "orm/es/aggregate.h"
#include "orm/migrate/migrate.h"
#include "orm/sql/db_testing.h"

namespace {

using orm::testsupport::Backend;
using orm::testsupport::TestDatabase;

// Measures writing and reading a small event-sourced aggregate with two event types. Every
// benchmark opens its own fixture, which registers the aggregate and migrates a new database
// before the loop starts. The append and raw insert benchmarks store the same payload and read the
// sync argument, where 0 turns off SQLite's synchronous commits. The load benchmark writes its
// events once and then rebuilds the aggregate from them in each iteration.
struct Received {
  std::string Origin;
  std::map<std::string, std::string> Fields;
  ORM_FIELDS(Received, ORM_M(Origin), ORM_M(Fields))
};
struct Scored {
  int64_t Score = 0;
  std::optional<std::vector<std::string>> Reasons;
  ORM_FIELDS(Scored, ORM_M(Score), ORM_M(Reasons))
};
struct Entry : orm::Aggregate {
  std::string Origin;
  int64_t Score = 0;
  // e.as gives null for any other event type, so each event changes only its own field. A later
  // score replaces an earlier one: 3 followed by 4 leaves 4.
  orm::Status Apply(const orm::Event& e) {
    if (auto* p = e.as<Received>()) Origin = p->Origin;
    if (auto* p = e.as<Scored>()) Score = p->Score;
    return {};
  }
  ORM_FIELDS(Entry, ORM_M(Origin), ORM_M(Score))
};

const Received kReceived{"https://example.org",
                         {{"name", "Erika Mustermann"},
                          {"email", "erika@example.org"},
                          {"message", std::string(400, 'x')}}};

struct Fixture {
  std::unique_ptr<TestDatabase> tmp;
  std::unique_ptr<orm::DB> db;
  orm::Context ctx = orm::WithTenant(orm::Context::Background(), orm::SingleTenant);

  // On false the run is already marked as skipped, with the reason set. SkipWithError returns
  // nothing, hence the comma expressions that supply the result.
  bool open(benchmark::State& state, Backend b, bool noSync) {
    if (b == Backend::Postgres && orm::testsupport::pgTestDSN().empty()) {
      state.SkipWithError("PELORIN_TEST_PG_DSN is not set");
      return false;
    }
    auto d = TestDatabase::create(b);
    if (!d) return state.SkipWithError(d.error().text().c_str()), false;
    tmp = std::move(*d);
    auto h = tmp->open();
    if (!h) return state.SkipWithError(h.error().text().c_str()), false;
    db = std::move(*h);
    if (b == Backend::SQLite && noSync) (void)db->q().exec(ctx, "PRAGMA synchronous = OFF");
    // The model has to be registered before Migrate, which prepares the schema for what the
    // registry holds.
    orm::Register<Entry>(
        *db, orm::ModelKind::EventSourced,
        {orm::Events({orm::E<Received>("entry.received"), orm::E<Scored>("entry.scored")})});
    if (auto st = orm::Migrate(*db, orm::Context::Background()); !st)
      return state.SkipWithError(st.error().text().c_str()), false;
    return true;
  }
};

void BM_Append(benchmark::State& state, Backend b) {
  Fixture f;
  if (!f.open(state, b, state.range(0) == 0)) return;
  for (auto _ : state) {
    // A new aggregate each time keeps every append the first event of its stream, so the cost does
    // not grow with its history.
    auto e = orm::New<Entry>(*f.db);
    auto pos = orm::Append(*e, f.ctx, kReceived);
    if (!pos) return state.SkipWithError(pos.error().text().c_str());
  }
}

// The same row, written by one INSERT in its own transaction.
void BM_RawInsert(benchmark::State& state, Backend b) {
  Fixture f;
  if (!f.open(state, b, state.range(0) == 0)) return;
  const orm::Model& m = *f.db->registry().find(typeid(Entry));
  // Encoded once before the loop, so the raw time contains no serialization, whereas Append is
  // handed the struct each time.
  const std::string data = orm::marshal(kReceived);
  const std::string tenant = orm::SingleTenant.String();
  int64_t seq = 0;
  for (auto _ : state) {
    ++seq;
    auto st = f.db->Tx(f.ctx, [&](orm::Tx& tx) -> orm::Status {
      auto r = tx.q().exec(
          f.ctx, m.es->sqlInsert,
          {orm::NewID().String(), int64_t{1}, std::string("local"), seq, orm::NewID().String(),
           orm::Time::now().storedText(), int64_t{1}, data, tenant});
      if (!r) return orm::fail(r.error());
      return {};
    });
    if (!st) return state.SkipWithError(st.error().text().c_str());
  }
}

void BM_Load3(benchmark::State& state, Backend b) {
  Fixture f;
  if (!f.open(state, b, true)) return;
  auto e = orm::New<Entry>(*f.db);
  // One call appends all three events. The last has no reasons at all, so loading covers both a
  // filled and an absent optional.
  if (!orm::Append(*e, f.ctx, kReceived, Scored{3, std::vector<std::string>{"links"}},
                   Scored{4, {}}))
    return state.SkipWithError("append");
  for (auto _ : state) {
    auto l = orm::Load<Entry>(f.ctx, *f.db, e->AggregateID());
    if (!l) return state.SkipWithError(l.error().text().c_str());
    benchmark::DoNotOptimize(l);
  }
}

BENCHMARK_CAPTURE(BM_Append, sqlite, Backend::SQLite)->ArgName("sync")->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_RawInsert, sqlite, Backend::SQLite)->ArgName("sync")->Arg(0)->Arg(1);
// BM_Append and BM_RawInsert read range(0) on either backend, so PostgreSQL needs an argument too,
// although it changes nothing there.
BENCHMARK_CAPTURE(BM_Append, postgres, Backend::Postgres)->Arg(1);
BENCHMARK_CAPTURE(BM_RawInsert, postgres, Backend::Postgres)->Arg(1);
BENCHMARK_CAPTURE(BM_Load3, sqlite, Backend::SQLite);
BENCHMARK_CAPTURE(BM_Load3, postgres, Backend::Postgres);

}  // namespace

BENCHMARK_MAIN();
