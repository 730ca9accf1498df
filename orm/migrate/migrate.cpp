#include "orm/migrate/migrate.h"

#include "orm/base/clock.h"
#include "orm/es/eventtypes.h"
#include "orm/es/upcast.h"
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

// With no replace steps or batch scripts registered, an upgrade has schema work only.
struct UpgradeWords {
  int batchSize = 1000;
  int rowsPerSecond = 0;
};

Status checkEncryptedFields(const DB& db) {
  for (const Model* m : db.reg.ordered)
    for (const Field& f : m->fields) {
      if (!f.encrypted) continue;
      if (!db.opts.keys)
        return failf("orm: {}.{} ist encrypted — orm.Encryption(KeyProvider) bei Open fehlt", m->name, f.name);
      if (m->kind == ModelKind::EventSourced)
        return failf("orm: {}.{}: encrypted auf EventSourced-Modellen kommt später (v1: CRUD)", m->name, f.name);
    }
  return {};
}

Status markDeprecated(DB& db, const Context& ctx, int version) {
  for (const Model* m : db.reg.ordered)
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

Status runUpgrade(DB& db, const Context& ctx, const UpgradeWords& /*words*/) {
  const int target = db.schemaVersion;
  while (true) {
    auto held = acquireLease(db, ctx, kMigrationLease, std::chrono::seconds(30));
    if (!held) return fail(held.error());
    if (*held) break;
    auto st = readSchemaState(db, ctx);
    if (!st) return fail(st.error());
    if (st->current >= target || (st->target == target && st->phase == "dual-write")) return {};
    if (!ctx.sleepFor(std::chrono::milliseconds(200))) return fail(*ctx.err());
  }
  struct Release {
    DB& db;
    ~Release() { releaseLease(db, Context::Background(), kMigrationLease); }
  } release{db};

  auto st = readSchemaState(db, ctx);
  if (!st) return fail(st.error());
  if (st->current >= target) return {};
  if (st->phase == "idle" || st->phase.empty() || st->target != target) {
    st->target = target;
    if (auto s = setPhase(db, ctx, *st, "expanding"); !s) return s;
  }
  if (auto s = applySchema(db, ctx); !s) return s;
  if (auto s = markDeprecated(db, ctx, target); !s) return s;
  if (st->phase == "expanding")
    if (auto s = setPhase(db, ctx, *st, "backfill"); !s) return s;
  if (st->phase == "backfill")
    if (auto s = setPhase(db, ctx, *st, "dual-write"); !s) return s;
  return {};
}

}  // namespace

Result<SchemaState> readSchemaState(DB& db, const Context& ctx) {
  auto row = db.q().queryRow(
      ctx, "SELECT schema_version, target_version, phase, models_checksum FROM tsrn_schema_state WHERE id = 1");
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

Status writeSchemaState(DB& /*db*/, const Context& ctx, Queryer& q, int current, int target,
                        const std::string& phase, const std::string& checksum) {
  auto r = q.exec(ctx,
                  "INSERT INTO tsrn_schema_state (id, schema_version, target_version, phase, "
                  "models_checksum, updated_at) VALUES (1, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE "
                  "SET schema_version = excluded.schema_version, target_version = "
                  "excluded.target_version, phase = excluded.phase, models_checksum = "
                  "excluded.models_checksum, updated_at = excluded.updated_at",
                  {int64_t{current}, int64_t{target}, phase, checksum, nowUTC().storedText()});
  if (!r) return fail(r.error());
  return {};
}

Status setPhase(DB& db, const Context& ctx, SchemaState& st, const std::string& to) {
  std::string from = st.phase;
  st.phase = to;
  if (auto s = writeSchemaState(db, ctx, db.q(), st.current, st.target, st.phase, st.checksum); !s)
    return s;
  auto r = db.q().exec(ctx,
                       "INSERT INTO tsrn_schema_history (version, phase_from, phase_to, applied_at, "
                       "applied_by) VALUES (?, ?, ?, ?, ?)",
                       {int64_t{st.target != 0 ? st.target : st.current}, from.empty() ? "idle" : from,
                        to, nowUTC().storedText(), db.instanceID.String()});
  if (!r) return fail(r.error());
  return {};
}

Status Migrate(DB& db, const Context& ctx, std::vector<MigrateOptions> opts) {
  UpgradeWords words;
  if (!opts.empty()) {
    if (opts.front().BatchSize >= 1) words.batchSize = opts.front().BatchSize;
    words.rowsPerSecond = opts.front().RowsPerSecond;
  }
  if (auto s = resolve(db.reg); !s) return s;
  if (auto s = checkEncryptedFields(db); !s) return s;
  if (auto s = bootstrapSystemTables(db, ctx); !s) return s;
  if (auto s = registerInstance(db, ctx); !s) return s;
  auto state = readSchemaState(db, ctx);
  if (!state) return fail(state.error());
  const std::string sum = checksum(db.reg);
  const int declared = db.schemaVersion;

  if (state->current == 0) {
    if (auto s = applySchema(db, ctx); !s) return s;
    if (auto s = writeSchemaState(db, ctx, db.q(), declared, 0, "idle", sum); !s) return s;
  } else if (state->current > declared) {
    return failf("orm: deklarierte SchemaVersion {} ist älter als DB-Stand {}", declared, state->current);
  } else if (state->current < declared) {
    if (auto s = runUpgrade(db, ctx, words); !s) return s;
  } else if (state->checksum != sum) {
    return fail(wrapf(ErrModelsChanged, "{} (DB-Stand v{})", ErrModelsChanged.text(), state->current));
  }

  if (auto s = persistTopology(db, ctx); !s) return s;
  if (auto s = db.tenants.bootstrap(ctx); !s) return s;
  if (auto s = bootstrapEventTypes(db, ctx); !s) return s;
  if (auto s = validateUpcasters(db); !s) return s;
  removeInstanceOnClose(db);
  db.migrated = true;
  return {};
}

}  // namespace orm
