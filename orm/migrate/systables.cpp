/*
 * Holds the bookkeeping schema of the migration layer as SQL text and runs it against a database.
 * systemTableSQL builds the CREATE statements for one dialect; bootstrapSystemTables executes them
 * in list order, then adds two columns to tsrn_schema_state where an existing table lacks them. IF
 * NOT EXISTS and the column check let the work be repeated, as a second run finds the tables and
 * columns in place. The first failing statement ends the run with its error.
 */
#include "orm/migrate/systables.h"

#include <algorithm>

#include "orm/sql/db.h"

namespace orm {

namespace {

// The dialect decides two things: the auto-numbered key of tsrn_schema_history and
// tsrn_dualwrite_queue, and the integer type of columns such as fencing_token, rows_done and seq.
// An edit to a CREATE text reaches new databases alone, because IF NOT EXISTS passes over a table
// that is already there; a column added to an existing table also needs an ALTER.
std::vector<std::string> systemTableSQL(const Dialect& d) {
  // Owned strings, so that + can join them to the literals around them. Adjacent literals merge
  // before + applies, which keeps each table a single list element.
  std::string autoKey(d.autoPK());
  std::string int64(d.columnType(ColKind::Integer));
  // CHECK (id = 1) on the primary key limits tsrn_schema_state to one row.
  return {
      "CREATE TABLE IF NOT EXISTS tsrn_schema_state (\n"
      "\t\t\tid INTEGER PRIMARY KEY CHECK (id = 1),\n"
      "\t\t\tschema_version INTEGER NOT NULL,\n"
      "\t\t\ttarget_version INTEGER NOT NULL DEFAULT 0,\n"
      "\t\t\tphase TEXT NOT NULL DEFAULT 'idle',\n"
      "\t\t\tmodels_checksum TEXT NOT NULL,\n"
      "\t\t\tupdated_at TEXT NOT NULL\n"
      "\t\t)",
      "CREATE TABLE IF NOT EXISTS tsrn_schema_history (\n"
      "\t\t\tid " +
          autoKey +
          ",\n"
          "\t\t\tversion INTEGER NOT NULL,\n"
          "\t\t\tphase_from TEXT NOT NULL,\n"
          "\t\t\tphase_to TEXT NOT NULL,\n"
          "\t\t\tapplied_at TEXT NOT NULL,\n"
          "\t\t\tapplied_by TEXT NOT NULL\n"
          "\t\t)",
      "CREATE TABLE IF NOT EXISTS tsrn_instances (\n"
      "\t\t\tinstance_id TEXT PRIMARY KEY,\n"
      "\t\t\thostname TEXT NOT NULL,\n"
      "\t\t\tgeo TEXT NOT NULL,\n"
      "\t\t\tmigration_role INTEGER NOT NULL,\n"
      "\t\t\tapp_version TEXT NOT NULL,\n"
      "\t\t\tschema_version INTEGER NOT NULL,\n"
      "\t\t\tstarted_at TEXT NOT NULL,\n"
      "\t\t\tlast_heartbeat TEXT NOT NULL\n"
      "\t\t)",
      "CREATE TABLE IF NOT EXISTS tsrn_leases (\n"
      "\t\t\tname TEXT PRIMARY KEY,\n"
      "\t\t\tholder TEXT NOT NULL,\n"
      "\t\t\tfencing_token " +
          int64 +
          " NOT NULL,\n"
          "\t\t\texpires_at TEXT NOT NULL\n"
          "\t\t)",
      "CREATE TABLE IF NOT EXISTS tsrn_deprecated (\n"
      "\t\t\tmodel TEXT NOT NULL,\n"
      "\t\t\tcolumn_name TEXT NOT NULL,\n"
      "\t\t\tdeprecated_in INTEGER NOT NULL,\n"
      "\t\t\tPRIMARY KEY (model, column_name)\n"
      "\t\t)",
      "CREATE TABLE IF NOT EXISTS tsrn_migration_progress (\n"
      "\t\t\tversion INTEGER NOT NULL,\n"
      "\t\t\tstep TEXT NOT NULL,\n"
      "\t\t\tgeo TEXT NOT NULL,\n"
      "\t\t\tlast_key TEXT NOT NULL DEFAULT '',\n"
      "\t\t\trows_done " +
          int64 +
          " NOT NULL DEFAULT 0,\n"
          "\t\t\tstate TEXT NOT NULL DEFAULT '',\n"
          "\t\t\tupdated_at TEXT NOT NULL,\n"
          "\t\t\tPRIMARY KEY (version, step, geo)\n"
          "\t\t)",
      "CREATE TABLE IF NOT EXISTS tsrn_dualwrite_queue (\n"
      "\t\t\tid " +
          autoKey +
          ",\n"
          "\t\t\ttbl TEXT NOT NULL,\n"
          "\t\t\tpk TEXT NOT NULL,\n"
          "\t\t\top TEXT NOT NULL,\n"
          "\t\t\tchanged_at TEXT NOT NULL\n"
          "\t\t)",
      "CREATE TABLE IF NOT EXISTS tsrn_tenants (\n"
      "\t\t\ttenant_id TEXT PRIMARY KEY,\n"
      "\t\t\tname TEXT NOT NULL,\n"
      "\t\t\tstatus TEXT NOT NULL CHECK (status IN ('active','archived')),\n"
      "\t\t\tcreated_at TEXT NOT NULL\n"
      "\t\t)",
      "CREATE TABLE IF NOT EXISTS tsrn_event_types (\n"
      "\t\t\ttype_id " +
          int64 +
          " PRIMARY KEY,\n"
          "\t\t\ttype TEXT NOT NULL UNIQUE\n"
          "\t\t)",
      "CREATE TABLE IF NOT EXISTS tsrn_checkpoints (\n"
      "\t\t\tconsumer TEXT NOT NULL,\n"
      "\t\t\tgeo TEXT NOT NULL,\n"
      "\t\t\tseq " +
          int64 +
          " NOT NULL,\n"
          "\t\t\tPRIMARY KEY (consumer, geo)\n"
          "\t\t)",
      "CREATE TABLE IF NOT EXISTS tsrn_geo_regions (\n"
      "\t\t\tname TEXT PRIMARY KEY,\n"
      "\t\t\tstatus TEXT NOT NULL CHECK (status IN "
      "('bootstrapping','active','draining','removed')),\n"
      "\t\t\tplacement TEXT NOT NULL DEFAULT '',\n"
      "\t\t\ttopology_version INTEGER NOT NULL DEFAULT 1,\n"
      "\t\t\tcreated_at TEXT NOT NULL\n"
      "\t\t)",
  };
}

}  // namespace

Status bootstrapSystemTables(DB& db, const Context& ctx) {
  // Stops at the first error; a later call passes over the tables that exist by then and goes on
  // with the rest.
  for (const auto& s : systemTableSQL(db.dialect()))
    if (auto r = db.q().exec(ctx, s); !r)
      return fail(wrap(r.error(), "orm: Systemtabellen anlegen"));
  // Read after the CREATE statements, so the table exists by now. On a new database the list
  // already holds both columns and no ALTER runs.
  auto cols = db.dialect().tableColumns(db.q(), "tsrn_schema_state");
  if (!cols) return fail(cols.error());
  auto has = [&](std::string_view c) {
    return std::find(cols->begin(), cols->end(), c) != cols->end();
  };
  // Both columns are NOT NULL, so each ALTER carries a default to fill rows already present. The
  // defaults 0 and 'idle' repeat those of the CREATE text; change them together, or new and
  // upgraded tables differ.
  const std::pair<const char*, const char*> added[] = {
      {"target_version",
       "ALTER TABLE tsrn_schema_state ADD COLUMN target_version INTEGER NOT NULL DEFAULT 0"},
      {"phase", "ALTER TABLE tsrn_schema_state ADD COLUMN phase TEXT NOT NULL DEFAULT 'idle'"},
  };
  // Columns are judged one by one: a table with target_version but without phase gets just the
  // second ALTER, so a run that failed between the two can be completed by the next.
  for (const auto& [col, stmt] : added)
    if (!has(col))
      if (auto r = db.q().exec(ctx, stmt); !r)
        return fail(wrap(r.error(), "orm: tsrn_schema_state erweitern"));
  return {};
}

}  // namespace orm
