#include "orm/migrate/migrate.h"

#include "orm/base/clock.h"
#include "orm/es/eventtypes.h"
#include "orm/es/upcast.h"
#include "orm/migrate/backfill.h"
#include "orm/migrate/lease_keeper.h"
#include "orm/migrate/schema.h"
#include "orm/migrate/systables.h"
#include "orm/model/resolve.h"
#include "orm/sql/db.h"
#include "orm/sql/geo.h"
#include "orm/worker/instances.h"
#include "orm/worker/leases.h"

namespace orm {

namespace {

constexpr const char* kMigrationLease = "migration";
constexpr auto kMigrationLeaseTTL = std::chrono::seconds(30);
// A third of the lease, so that two renewals may fail to arrive before it lapses.
constexpr auto kMigrationLeaseRenew = std::chrono::seconds(10);

struct UpgradeWords {
  int batchSize = 1000;
  int rowsPerSecond = 0;
};

Status checkEncryptedFields(const DB& db) {
  for (const Model* m : db.registry().ordered)
    for (const Field& f : m->fields) {
      if (!f.encrypted) continue;
      if (!db.options().keys)
        return failf("orm: {}.{} ist encrypted — orm.Encryption(KeyProvider) bei Open fehlt",
                     m->name, f.name);
      if (m->kind == ModelKind::EventSourced)
        return failf("orm: {}.{}: encrypted auf EventSourced-Modellen kommt später (v1: CRUD)",
                     m->name, f.name);
    }
  return {};
}

Status markDeprecated(DB& db, const Context& ctx, int version) {
  for (const Model* m : db.registry().ordered)
    for (const Field& f : m->fields) {
      if (!f.deprecated) continue;
      auto r = db.q().exec(ctx,
                           "INSERT INTO tsrn_deprecated (model, column_name, deprecated_in) VALUES "
                           "(?, ?, ?) ON CONFLICT (model, column_name) DO NOTHING",
                           {m->name, f.column, int64_t{version}});
      if (!r) return fail(r.error());
    }
  return {};
}

// Runs fn while this process holds the "migration" lease, renewing it meanwhile; waits while
// another process holds it, returning success as soon as done() tells that the other one has
// finished the work. fn's context ends when a renewal fails.
template <class Done, class Fn>
Status underMigrationLease(DB& db, const Context& ctx, Done done, Fn fn) {
  while (true) {
    auto held = acquireLease(db, ctx, kMigrationLease, kMigrationLeaseTTL);
    if (!held) return fail(held.error());
    if (*held) break;
    auto finished = done();
    if (!finished) return fail(finished.error());
    if (*finished) return {};
    if (!ctx.sleepFor(std::chrono::milliseconds(200))) return fail(*ctx.err());
  }
  struct Release {
    DB& db;
    ~Release() { releaseLease(db, Context::Background(), kMigrationLease); }
  } release{db};
  Status result;
  bool lost = false;
  {
    LeaseKeeper keeper(db, ctx, kMigrationLease, kMigrationLeaseTTL, kMigrationLeaseRenew);
    result = fn(keeper.ctx());
    lost = keeper.lost();
  }
  if (lost) return fail(ErrLeaseLost);
  return result;
}

Status runUpgrade(DB& db, const Context& parent, int stored, const UpgradeWords& words) {
  const int target = db.schemaVersion();
  auto steps = compileSteps(db, stored + 1, target);
  if (!steps) return fail(steps.error());
  // Before the lease, so that a waiting instance's drain knows the replaces too.
  setActiveReplaces(db, *steps);

  auto finished = [&]() -> Result<bool> {
    auto st = readSchemaState(db, parent);
    if (!st) return fail(st.error());
    return st->current >= target || (st->target == target && st->phase == "dual-write");
  };
  return underMigrationLease(db, parent, finished, [&](const Context& ctx) -> Status {
    auto st = readSchemaState(db, ctx);
    if (!st) return fail(st.error());
    if (st->current >= target) return {};
    if (st->phase == "idle" || st->phase.empty() || st->target != target) {
      st->target = target;
      if (auto s = setPhase(db, ctx, *st, "expanding"); !s) return s;
    }
    if (auto s = applySchema(db, ctx); !s) return s;
    if (auto s = markDeprecated(db, ctx, target); !s) return s;
    for (const auto& vs : *steps)
      for (const auto& r : vs.replaces)
        if (auto s = createDualWriteTriggers(db, ctx, *r); !s) return s;
    if (st->phase == "expanding")
      if (auto s = setPhase(db, ctx, *st, "backfill"); !s) return s;
    if (st->phase == "backfill") {
      for (const auto& vs : *steps) {
        for (const auto& r : vs.replaces)
          if (auto s =
                  backfillReplace(db, ctx, vs.version, *r, words.batchSize, words.rowsPerSecond);
              !s)
            return s;
        for (const auto& script : vs.scripts)
          if (auto s = runBatchScript(db, ctx, vs.version, *script); !s) return s;
      }
      if (auto s = setPhase(db, ctx, *st, "dual-write"); !s) return s;
    }
    return {};
  });
}

// Two processes starting together on an empty PostgreSQL database may both create a system
// table; the loser's CREATE TABLE IF NOT EXISTS then fails on the catalog's unique index. By then
// the table exists, so trying again gets further: each failure means the other process created
// one more table, so there are at most as many as tables.
Status bootstrapSystemTablesRetrying(DB& db, const Context& ctx) {
  for (int attempt = 0;; ++attempt) {
    auto s = bootstrapSystemTables(db, ctx);
    if (s || attempt == 16) return s;
    const DbErrorInfo* info = dbErrorInfo(s.error());
    if (!info || (info->kind != DbErrorKind::Unique && info->sqlstate != "42P07" &&
                  info->sqlstate != "42710"))
      return s;
  }
}

// The first start on an empty database, under the migration lease so that of two processes
// starting together only one creates the schema; the other finds it done.
Status createFresh(DB& db, const Context& ctx, const std::string& sum, bool& created) {
  auto finished = [&]() -> Result<bool> {
    auto st = readSchemaState(db, ctx);
    if (!st) return fail(st.error());
    return st->current != 0;
  };
  return underMigrationLease(db, ctx, finished, [&](const Context& lctx) -> Status {
    auto st = readSchemaState(db, lctx);
    if (!st) return fail(st.error());
    if (st->current != 0) return {};
    if (auto s = applySchema(db, lctx); !s) return s;
    if (auto s = writeSchemaState(db, lctx, db.q(), db.schemaVersion(), 0, "idle", sum); !s)
      return s;
    created = true;
    return {};
  });
}

}  // namespace

Result<SchemaState> readSchemaState(DB& db, const Context& ctx) {
  auto row = db.q().queryRow(ctx,
                             "SELECT schema_version, target_version, phase, models_checksum FROM "
                             "tsrn_schema_state WHERE id = 1");
  if (!row) {
    if (is(row.error(), ErrNoRows)) return SchemaState{};
    return fail(row.error());
  }
  SchemaState s;
  auto asInt = [](const Value& v) {
    if (auto* i = std::get_if<int64_t>(&v)) return static_cast<int>(*i);
    return 0;
  };
  auto asText = [](const Value& v) {
    if (auto* t = std::get_if<std::string>(&v)) return *t;
    return std::string();
  };
  s.current = asInt((*row)[0]);
  s.target = asInt((*row)[1]);
  s.phase = asText((*row)[2]);
  s.checksum = asText((*row)[3]);
  return s;
}

Status writeSchemaState(DB& db, const Context& ctx, Queryer& q, int current, int target,
                        const std::string& phase, const std::string& checksum) {
  auto r =
      q.exec(ctx,
             "INSERT INTO tsrn_schema_state (id, schema_version, target_version, phase, "
             "models_checksum, updated_at) VALUES (1, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE "
             "SET schema_version = excluded.schema_version, target_version = "
             "excluded.target_version, phase = excluded.phase, models_checksum = "
             "excluded.models_checksum, updated_at = excluded.updated_at",
             {int64_t{current}, int64_t{target}, phase, checksum, db.clock().now().storedText()});
  if (!r) return fail(r.error());
  return {};
}

Status setPhase(DB& db, const Context& ctx, SchemaState& st, const std::string& to) {
  std::string from = st.phase;
  st.phase = to;
  if (auto s = writeSchemaState(db, ctx, db.q(), st.current, st.target, st.phase, st.checksum); !s)
    return s;
  auto r =
      db.q().exec(ctx,
                  "INSERT INTO tsrn_schema_history (version, phase_from, phase_to, applied_at, "
                  "applied_by) VALUES (?, ?, ?, ?, ?)",
                  {int64_t{st.target != 0 ? st.target : st.current}, from.empty() ? "idle" : from,
                   to, db.clock().now().storedText(), db.instanceID().String()});
  if (!r) return fail(r.error());
  return {};
}

Status Migrate(DB& db, const Context& ctx, std::vector<MigrateOptions> opts) {
  UpgradeWords words;
  if (!opts.empty()) {
    if (opts.front().BatchSize >= 1) words.batchSize = opts.front().BatchSize;
    words.rowsPerSecond = opts.front().RowsPerSecond;
  }
  if (auto s = resolve(db.registry()); !s) return s;
  if (auto s = checkEncryptedFields(db); !s) return s;
  if (auto s = bootstrapSystemTablesRetrying(db, ctx); !s) return s;
  if (auto s = registerInstance(db, ctx); !s) return s;
  auto state = readSchemaState(db, ctx);
  if (!state) return fail(state.error());
  const std::string sum = checksum(db.registry());
  const int declared = db.schemaVersion();

  bool created = false;
  if (state->current == 0) {
    if (auto s = createFresh(db, ctx, sum, created); !s) return s;
    // Another process created the database meanwhile: go on as on any later start.
    if (!created) {
      state = readSchemaState(db, ctx);
      if (!state) return fail(state.error());
    }
  }
  if (!created) {
    if (state->current > declared)
      return failf("orm: deklarierte SchemaVersion {} ist älter als DB-Stand {}", declared,
                   state->current);
    if (state->current < declared) {
      if (auto s = runUpgrade(db, ctx, state->current, words); !s) return s;
    } else if (state->checksum != sum) {
      return fail(
          wrapf(ErrModelsChanged, "{} (DB-Stand v{})", ErrModelsChanged.text(), state->current));
    }
  }

  // Every start, whatever the branch: a table left without an index by an interrupted start of
  // an older release gets it now.
  if (auto s = ensureIndexes(db, ctx); !s) return s;
  if (auto s = persistTopology(db, ctx); !s) return s;
  if (auto s = db.tenants().bootstrap(ctx); !s) return s;
  if (auto s = bootstrapEventTypes(db, ctx); !s) return s;
  if (auto s = validateUpcasters(db); !s) return s;
  if (auto s = removeInstanceOnClose(db); !s) return s;
  detail::setMigrated(db, true);
  return {};
}

}  // namespace orm
