// Backfill of a replace step (no throttle, pages of 1000) against a raw INSERT ... SELECT that
// copies the same rows with the same transformation in SQL; rows per second on each database.
// 20,000 old rows. PostgreSQL runs when PELORIN_TEST_PG_DSN is set.

#include <benchmark/benchmark.h>

#include <algorithm>

#include "orm/migrate/backfill.h"
#include "orm/migrate/migrate.h"
#include "orm/model/resolve.h"
#include "orm/sql/db_testing.h"

namespace {

using orm::testsupport::Backend;
using orm::testsupport::TestDatabase;

// Fills a contact table under schema version 1, then times two ways of copying it into the person
// table of version 2. The fixture does the slow preparation once per database and is shared by
// both benchmarks, which therefore must leave the contact rows untouched. Each iteration empties
// the target and the recorded progress with the timer paused, then runs either the ORM's backfill
// or the single SQL copy.
constexpr int kRows = 20000;
const orm::Context kBg = orm::Context::Background();
const std::string kTenant = "0190a000-0000-7000-8000-000000000001";

struct ContactV1 {
  orm::ID ID;
  std::string First;
  std::string Last;
  ORM_FIELDS(ContactV1, ORM_F(ID, "pk"), ORM_M(First), ORM_M(Last))
};
struct Person {
  orm::ID ID;
  std::string Name;
  std::string Kind;
  ORM_FIELDS(Person, ORM_F(ID, "pk"), ORM_F(Name, "required"), ORM_F(Kind, "enum=lead|client"))
};

// Members are destroyed in reverse order, so the open handle goes before the temporary database it
// points into.
struct Fixture {
  std::unique_ptr<TestDatabase> tmp;
  std::unique_ptr<orm::DB> db;
  std::shared_ptr<const orm::CompiledReplace> replace;

  // Works with two handles in turn: the first creates and fills the old schema, the second
  // registers the version 2 models and migrates, leaving only the copying of rows to the
  // benchmarks.
  orm::Status open(Backend b) {
    auto t = TestDatabase::create(b);
    if (!t) return orm::fail(t.error());
    tmp = std::move(*t);
    {
      auto v1 = tmp->open();
      if (!v1) return orm::fail(v1.error());
      orm::RecordInfo info = ContactV1::ormRecord();
      // The SQL below addresses the table as contact, so the record is registered under that name
      // instead of the struct's own.
      info.name = "Contact";
      orm::registerModel((*v1)->registry(), info, orm::ModelKind::CRUD, {});
      if (auto s = orm::Migrate(**v1, kBg); !s) return s;
      auto r =
          (*v1)->q().exec(kBg,
                          "INSERT INTO tsrn_tenants (tenant_id, name, status, created_at) VALUES "
                          "(?, 't', 'active', '2026-01-01T00:00:00Z')",
                          {kTenant});
      if (!r) return orm::fail(r.error());
      // One transaction around all the inserts costs one commit instead of 20,000.
      auto s = (*v1)->Tx(kBg, [&](orm::Tx& tx) -> orm::Status {
        for (int i = 0; i < kRows; ++i)
          if (auto ins = tx.q().exec(
                  kBg,
                  "INSERT INTO contact (id, first, last, tenant_id, geo) VALUES "
                  "(?, ?, ?, ?, 'local')",
                  {orm::NewID().String(), fmt::format("f{}", i), fmt::format("l{}", i), kTenant});
              !ins)
            return orm::fail(ins.error());
        return {};
      });
      if (!s) return s;
    }
    auto d = tmp->open();
    if (!d) return orm::fail(d.error());
    db = std::move(*d);
    orm::SchemaVersion(*db, 2);
    orm::Register<Person>(*db, orm::ModelKind::CRUD);
    orm::ReplaceModel<ContactV1, Person>(
        *db, 2, [](const orm::Context&, const ContactV1& c) -> orm::Result<Person> {
          // Only Name and Kind are computed here and ID stays at its default. Row 7, with "f7" and
          // "l7", becomes "f7 l7", the same text the raw SQL builds.
          return Person{orm::ID{}, c.First + " " + c.Last, "lead"};
        });
    // Without steps for version 2 compiled here, Migrate would run the backfill itself.
    auto& migrations = orm::workerState(*db).migrations;
    auto steps = std::move(migrations);
    // A moved-from container has no guaranteed content, so it is emptied explicitly before Migrate
    // looks at it.
    migrations.clear();
    if (auto s = orm::Migrate(*db, kBg); !s) return s;
    // The steps must be back in place before compileSteps, which builds the replacement from them.
    migrations = std::move(steps);
    auto compiled = orm::compileSteps(*db, 2, 2);
    if (!compiled) return orm::fail(compiled.error());
    replace = compiled->front().replaces.front();
    return {};
  }
  // The raw copy reuses the contact IDs as primary keys, so rows left over from an earlier
  // iteration would collide.
  void reset() {
    (void)db->q().exec(kBg, "DELETE FROM person");
    (void)db->q().exec(kBg, "DELETE FROM tsrn_migration_progress");
  }
};

Fixture* fixture(Backend b, benchmark::State& state) {
  // The library may call a benchmark function several times while it settles the iteration count;
  // the static map keeps those calls from refilling the tables.
  static std::map<Backend, std::unique_ptr<Fixture>> made;
  auto& f = made[b];
  if (!f) {
    if (b == Backend::Postgres && orm::testsupport::pgTestDSN().empty()) {
      state.SkipWithError("PELORIN_TEST_PG_DSN is not set");
      return nullptr;
    }
    f = std::make_unique<Fixture>();
    if (auto s = f->open(b); !s) {
      state.SkipWithError(s.error().text().c_str());
      // Leaves a null entry, so the next call tries again instead of returning a half-open
      // fixture.
      f.reset();
      return nullptr;
    }
  }
  return f.get();
}

void BM_Backfill(benchmark::State& state, Backend b) {
  Fixture* f = fixture(b, state);
  if (!f) return;
  for (auto _ : state) {
    state.PauseTiming();
    f->reset();
    state.ResumeTiming();
    // At 1000 rows a page, the 20,000 rows take 20 full pages.
    if (auto s = orm::backfillReplace(*f->db, kBg, 2, *f->replace, 1000, 0); !s) {
      state.SkipWithError(s.error().text().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_RawInsertSelect(benchmark::State& state, Backend b) {
  Fixture* f = fixture(b, state);
  if (!f) return;
  for (auto _ : state) {
    state.PauseTiming();
    f->reset();
    state.ResumeTiming();
    auto r =
        f->db->q().exec(kBg,
                        "INSERT INTO person (id, name, kind, tenant_id, geo) SELECT id, first || "
                        "' ' || last, 'lead', tenant_id, geo FROM contact ORDER BY id");
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK_CAPTURE(BM_RawInsertSelect, sqlite, Backend::SQLite)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Backfill, sqlite, Backend::SQLite)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_RawInsertSelect, postgres, Backend::Postgres)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Backfill, postgres, Backend::Postgres)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
