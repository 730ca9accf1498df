/*
 * Turns registered models into CREATE TABLE, CREATE INDEX and ALTER TABLE statements and runs
 * those the live database lacks. One half only builds strings from a Model and a Dialect; the
 * other reads the live column and index names through the dialect and executes the difference.
 * applySchema walks the models so that referenced tables come first: an absent table is created
 * together with its indexes, an existing one gains its columns and then its indexes. Event-sourced
 * models branch off to a read model with looser columns, followed by their event, archive and
 * snapshot tables. Comparison is by name alone, and an empty column list stands for an absent
 * table.
 */
#include "orm/migrate/schema.h"

#include <algorithm>

#include "orm/model/resolve.h"
#include "orm/sql/db.h"
#include "orm/sql/dialect.h"

namespace orm {

namespace {

// Doubles each single quote, so it's becomes 'it''s' and an empty string becomes ''. Nothing else
// is escaped.
std::string sqlString(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Index groups are declared by field name, but the SQL needs column names. The declared order is
// kept because it becomes the column order of the index and part of its name.
std::vector<std::string> columnsOf(const Model& m, const std::vector<std::string>& names) {
  std::vector<std::string> cols;
  for (const auto& n : names)
    if (const Field* f = m.fieldByName(n)) cols.push_back(f->column);
  return cols;
}

// Whatever is neither Cascade nor SetNull ends up as RESTRICT, so a reference declared without a
// delete rule blocks the deletion of the row it points to.
const char* onDeleteSQL(OnDelete o) {
  switch (o) {
    case OnDelete::Cascade:
      return "CASCADE";
    case OnDelete::SetNull:
      return "SET NULL";
    default:
      return "RESTRICT";
  }
}

std::string typeOf(const Dialect& d, ColKind k) { return std::string(d.columnType(k)); }
std::string intType(const Dialect& d) { return typeOf(d, ColKind::Integer); }
std::string bytesType(const Dialect& d) { return typeOf(d, ColKind::Bytes); }

}  // namespace

ColKind colKindOf(const Field& f);

namespace {

// A declared default as the column's literal: booleans as 1 or 0 (they live in integer columns),
// numbers unquoted, everything else as text. Registration has refused numbers that do not parse.
std::string defaultLiteral(const Field& f, ColKind k) {
  if (k == ColKind::Bool || k == ColKind::Integer || k == ColKind::Float)
    if (auto lit = numberLiteral(f.defaultVal, *f.declType)) return *lit;
  return sqlString(f.defaultVal);
}

}  // namespace

// The order of the checks decides: encryption wins over JSON, and both win over the declared type.
// An encrypted integer is therefore a Bytes column, not an Integer one. Kinds without a case of
// their own, such as IDs and times, are stored as text.
ColKind colKindOf(const Field& f) {
  if (f.encrypted) return ColKind::Bytes;
  if (f.json) return ColKind::Json;
  switch (f.declType->baseKind) {
    case DecKind::Bool:
      return ColKind::Bool;
    case DecKind::Int:
    case DecKind::Uint:
      return ColKind::Integer;
    case DecKind::Float:
      return ColKind::Float;
    case DecKind::Bytes:
      return ColKind::Bytes;
    default:
      return ColKind::Text;
  }
}

std::string columnDDL(const Dialect& d, const Field& f, bool create) {
  ColKind k = colKindOf(f);
  std::string out = quoteIdent(f.column) + " " + typeOf(d, k);
  // Only a new table gets its key here; a column added by ALTER TABLE is written without the
  // clause.
  if (create && f.pk) out += " PRIMARY KEY";
  // Rows already in the table need a value for an added NOT NULL column. Without a declared
  // default the dialect's zero literal supplies it, so an added integer column reads 0 in old
  // rows. A new table has no rows to fill and gets no such default, so an insert that leaves the
  // column out fails there instead of storing a zero.
  if (!f.nullable && !f.pk) {
    if (create || f.hasDefault)
      out += " NOT NULL";
    else
      out += " NOT NULL DEFAULT " + std::string(d.zeroLiteral(k));
  }
  // The declared default applies to new and added columns alike and also to nullable ones. It is
  // the only DEFAULT clause in that case, because the branch above leaves the zero literal out
  // when hasDefault is set.
  if (f.hasDefault) out += " DEFAULT " + defaultLiteral(f, k);
  if (!f.enumVals.empty()) {
    std::vector<std::string> vals;
    for (const auto& v : f.enumVals) vals.push_back(sqlString(v));
    out += " CHECK (" + quoteIdent(f.column) + " IN (" + join(vals, ", ") + "))";
  }
  return out;
}

// Read model columns carry the type alone: no NOT NULL, default or CHECK. A column added later is
// therefore NULL in existing rows until something writes it.
std::string esColumnDDL(const Dialect& d, const Field& f) {
  return quoteIdent(f.column) + " " + typeOf(d, colKindOf(f));
}

namespace {

std::string createIndex(bool unique, bool ifNotExists, const std::string& name,
                        const std::string& table, const std::vector<std::string>& cols) {
  return fmt::format("CREATE {}INDEX {}{} ON {} ({})", unique ? "UNIQUE " : "",
                     ifNotExists ? "IF NOT EXISTS " : "", quoteIdent(name), quoteIdent(table),
                     quoteAll(cols));
}

// In a tenant-bound table tenant_id leads the index, so a value must be unique within its tenant,
// not across the table. The name leaves tenant_id out: ux_nonce_value covers (tenant_id, value).
// ensureTableIndexes recognises an index by this name, so another naming scheme would build every
// index a second time on existing databases.
IndexDecl uniqueIndex(const Model& m, const std::vector<std::string>& columns, bool ifNotExists) {
  std::vector<std::string> cols;
  if (m.tenanted()) cols.push_back("tenant_id");
  cols.insert(cols.end(), columns.begin(), columns.end());
  std::string name = "ux_" + m.table + "_" + join(columns, "_");
  return IndexDecl{name, createIndex(true, ifNotExists, name, m.table, cols)};
}

}  // namespace

std::string uniqueIndexSQL(const Model& m, const std::vector<std::string>& columns) {
  return uniqueIndex(m, columns, false).sql;
}

// Single-field indexes come first, then the declared groups. A field that is both unique and
// indexed gets just the unique one. Plain indexes do not include tenant_id unless it is declared.
std::vector<IndexDecl> indexDecls(const Model& m, bool ifNotExists) {
  std::vector<IndexDecl> out;
  auto plain = [&](const std::vector<std::string>& cols) {
    std::string name = "ix_" + m.table + "_" + join(cols, "_");
    out.push_back(IndexDecl{name, createIndex(false, ifNotExists, name, m.table, cols)});
  };
  for (const auto& f : m.fields) {
    if (f.unique)
      out.push_back(uniqueIndex(m, {f.column}, ifNotExists));
    else if (f.indexed)
      plain({f.column});
  }
  for (const auto& g : m.opts.uniques) out.push_back(uniqueIndex(m, columnsOf(m, g), ifNotExists));
  for (const auto& g : m.opts.indexes) plain(columnsOf(m, g));
  return out;
}

// These statements run right after their CREATE TABLE, so they do without IF NOT EXISTS and a name
// already taken shows up as an error.
std::vector<std::string> indexStmts(const Model& m) {
  std::vector<std::string> out;
  for (auto& d : indexDecls(m, false)) out.push_back(std::move(d.sql));
  return out;
}

// The first statement creates the table and the rest its indexes; they must run in this order.
std::vector<std::string> createTableSQL(const Dialect& d, const Model& m) {
  if (m.kind == ModelKind::EventSourced) return esReadModelSQL(d, m);
  std::vector<std::string> defs;
  for (const auto& f : m.fields) defs.push_back(columnDDL(d, f, true));
  if (m.tenanted()) defs.push_back("tenant_id TEXT NOT NULL REFERENCES tsrn_tenants (tenant_id)");
  defs.push_back("geo TEXT NOT NULL DEFAULT 'local'");
  if (m.opts.geoMode == GeoMode::Replicated)
    defs.push_back("geo_replicas TEXT NOT NULL DEFAULT '[]'");
  // SQLite accepts table constraints only after the last column definition, so this loop has to
  // stay behind the tenant_id and geo columns.
  for (const auto& f : m.fields) {
    // A reference to an event-sourced model remains a plain column: the database neither checks
    // that the target exists nor applies a delete rule.
    if (!f.ref || f.ref->kind == ModelKind::EventSourced) continue;
    defs.push_back(fmt::format("FOREIGN KEY ({}) REFERENCES {} ({}) ON DELETE {}",
                               quoteIdent(f.column), quoteIdent(f.ref->table),
                               quoteIdent(f.ref->pkColumn()), onDeleteSQL(f.refOn)));
  }
  std::vector<std::string> out = {
      fmt::format("CREATE TABLE {} (\n  {}\n)", quoteIdent(m.table), join(defs, ",\n  "))};
  for (auto& s : indexStmts(m)) out.push_back(std::move(s));
  return out;
}

// The key is written by hand because an aggregate's declared fields need not include one.
// aggregate_seq starts at 0 for a row inserted without it.
std::vector<std::string> esReadModelSQL(const Dialect& d, const Model& m) {
  std::vector<std::string> defs = {"\"id\" TEXT PRIMARY KEY"};
  for (const auto& f : m.fields) defs.push_back(esColumnDDL(d, f));
  if (m.tenanted()) defs.push_back("tenant_id TEXT NOT NULL REFERENCES tsrn_tenants (tenant_id)");
  defs.push_back("geo TEXT NOT NULL DEFAULT 'local'");
  defs.push_back("\"aggregate_seq\" " + intType(d) + " NOT NULL DEFAULT 0");
  std::vector<std::string> out = {
      fmt::format("CREATE TABLE {} (\n  {}\n)", quoteIdent(m.table), join(defs, ",\n  "))};
  for (auto& s : indexStmts(m)) out.push_back(std::move(s));
  return out;
}

namespace {
// The event table and its archive share this list, so their columns agree in name, type and order.
// Callers append the primary key, which can differ. Unlike in the read model, tenant_id has no
// foreign key here.
std::vector<std::string> eventColumns(const Dialect& d, const Model& m) {
  std::string i = intType(d);
  std::vector<std::string> cols = {"aggregate_id TEXT NOT NULL",
                                   "aggregate_seq " + i + " NOT NULL"};
  if (m.tenanted()) cols.push_back("tenant_id TEXT NOT NULL");
  // The list mixes literals and concatenations, so the explicit std::string gives all elements one
  // type. Its elements are const; c is a copy, which is what makes the move below possible.
  for (std::string c :
       {std::string("geo TEXT NOT NULL"), "seq " + i + " NOT NULL",
        std::string("event_id TEXT NOT NULL"), std::string("occurred_at TEXT NOT NULL"),
        "type_id " + i + " NOT NULL", std::string("data TEXT NOT NULL")})
    cols.push_back(std::move(c));
  return cols;
}
}  // namespace

std::vector<std::string> esEventsSQL(const Dialect& d, const Model& m,
                                     const std::vector<std::string>& regions) {
  std::string t = esEventsTable(m);
  std::vector<std::string> cols = eventColumns(d, m);
  // PostgreSQL demands that the primary key of a partitioned table contain the partition column,
  // hence geo in the key. Without a partition clause the aggregate and its sequence number
  // suffice.
  bool partitioned = !d.partitionClause().empty();
  cols.push_back(partitioned ? "PRIMARY KEY (aggregate_id, aggregate_seq, geo)"
                             : "PRIMARY KEY (aggregate_id, aggregate_seq)");
  std::vector<std::string> out = {fmt::format("CREATE TABLE {} (\n  {}\n){}", quoteIdent(t),
                                              join(cols, ",\n  "), d.partitionClause())};
  for (auto& s : d.partitionSQL(t, regions)) out.push_back(std::move(s));
  out.push_back(esEventsIndex(m, false).sql);
  return out;
}

// Makes a seq value unique within its geo; the same number may occur in two regions. The index
// contains geo, which PostgreSQL also requires of a unique index on a table partitioned by it.
IndexDecl esEventsIndex(const Model& m, bool ifNotExists) {
  std::string t = esEventsTable(m);
  std::string name = "ux_" + t + "_geo_seq";
  return IndexDecl{name, createIndex(true, ifNotExists, name, t, {"geo", "seq"})};
}

// Same columns as the index on the live events, but not unique.
IndexDecl esArchiveIndex(const Model& m, bool ifNotExists) {
  std::string t = esEventsTable(m) + "_archive";
  std::string name = "ix_" + t + "_geo_seq";
  return IndexDecl{name, createIndex(false, ifNotExists, name, t, {"geo", "seq"})};
}

// The archive is not partitioned in either dialect, so its key can do without geo.
std::vector<std::string> esArchiveSQL(const Dialect& d, const Model& m) {
  std::string t = esEventsTable(m) + "_archive";
  std::vector<std::string> cols = eventColumns(d, m);
  cols.push_back("PRIMARY KEY (aggregate_id, aggregate_seq)");
  return {fmt::format("CREATE TABLE {} (\n  {}\n)", quoteIdent(t), join(cols, ",\n  ")),
          esArchiveIndex(m, false).sql};
}

// The key allows several snapshots per aggregate, one for each sequence number. There is no geo
// column and no index besides the key.
std::vector<std::string> esSnapshotsSQL(const Dialect& d, const Model& m) {
  std::string t = m.table + "_snapshots";
  std::vector<std::string> cols = {"aggregate_id TEXT NOT NULL",
                                   "aggregate_seq " + intType(d) + " NOT NULL"};
  if (m.tenanted()) cols.push_back("tenant_id TEXT NOT NULL");
  cols.push_back("taken_at TEXT NOT NULL");
  cols.push_back("state " + bytesType(d) + " NOT NULL");
  cols.push_back("PRIMARY KEY (aggregate_id, aggregate_seq)");
  return {fmt::format("CREATE TABLE {} (\n  {}\n)", quoteIdent(t), join(cols, ",\n  "))};
}

namespace {

// The active flag is ignored, so a region that is switched off still gets its partition.
std::vector<std::string> regionNames(const DB& db) {
  std::vector<std::string> names;
  for (const auto& [name, active] : db.topology().regions) names.push_back(name);
  return names;
}

// A table and its indexes in one transaction (both databases have transactional DDL): an
// interrupted start leaves the table whole or absent, never without its indexes.
Status createTable(DB& db, const Context& ctx, const std::string& table,
                   const std::vector<std::string>& stmts) {
  return db.Tx(ctx, [&](Tx& tx) -> Status {
    for (const auto& s : stmts) {
      if (auto r = tx.q().exec(ctx, s); !r)
        return fail(wrapf(r.error(), "orm: {} anlegen: {} ({})", table, r.error().text(), s));
    }
    return {};
  });
}

// Two instances starting together may both create a missing index; the loser's statement then
// fails on the catalog although the index is there.
bool concurrentlyCreated(const Error& e) {
  // An error without database details does not count. 42P07 is PostgreSQL's code for a relation
  // that already exists, and an index is a relation too.
  const DbErrorInfo* info = dbErrorInfo(e);
  return info && (info->kind == DbErrorKind::Unique || info->sqlstate == "42P07");
}

// Creates the declared indexes that an existing table lacks: a table made by an older release
// that was stopped between its CREATE TABLE and its indexes gets them at the next start.
Status ensureTableIndexes(DB& db, const Context& ctx, const std::string& table,
                          const std::vector<IndexDecl>& decls) {
  if (decls.empty()) return {};
  auto live = db.dialect().tableIndexes(db.q(), table);
  if (!live)
    return fail(wrapf(live.error(), "orm: Schema von {} lesen: {}", table, live.error().text()));
  for (const auto& d : decls) {
    // Only the name is compared: an index of the same name over other columns counts as present
    // and is left alone.
    if (std::find(live->begin(), live->end(), d.name) != live->end()) continue;
    auto r = db.q().exec(ctx, d.sql);
    if (r) continue;
    // A uniqueness error has two possible causes: another instance was faster, or the table holds
    // duplicate rows that a unique index cannot accept. Reading the catalog again tells them
    // apart. If the index is there now, the loop goes on; otherwise the first error is returned.
    if (concurrentlyCreated(r.error())) {
      auto again = db.dialect().tableIndexes(db.q(), table);
      if (again && std::find(again->begin(), again->end(), d.name) != again->end()) continue;
    }
    return fail(wrapf(r.error(), "orm: {} anlegen: {} ({})", table, r.error().text(), d.sql));
  }
  return {};
}

// An empty list means the table does not exist, and callers then create it. A failed read must
// stay an error, or they would try to create a table that is already there.
Result<std::vector<std::string>> liveColumns(DB& db, const std::string& table) {
  auto cols = db.dialect().tableColumns(db.q(), table);
  if (!cols)
    return fail(wrapf(cols.error(), "orm: Schema von {} lesen: {}", table, cols.error().text()));
  return cols;
}

}  // namespace

// Missing tables are created whole; existing ones are checked for indexes only, not for columns.
// The partition statements at the end also run right after esEventsSQL has created the same
// partitions, so a dialect must write them to tolerate existing ones.
Status ensureESTables(DB& db, const Context& ctx, const Model& m) {
  auto regions = regionNames(db);
  std::string events = esEventsTable(m);
  // stmts serves a missing table, indexes an existing one. The snapshot table has an empty index
  // list, which makes ensureTableIndexes return at once.
  struct Table {
    std::string name;
    std::vector<std::string> stmts;
    std::vector<IndexDecl> indexes;
  } tables[] = {{events, esEventsSQL(db.dialect(), m, regions), {esEventsIndex(m, true)}},
                {events + "_archive", esArchiveSQL(db.dialect(), m), {esArchiveIndex(m, true)}},
                {m.table + "_snapshots", esSnapshotsSQL(db.dialect(), m), {}}};
  for (const auto& t : tables) {
    auto cols = liveColumns(db, t.name);
    if (!cols) return fail(cols.error());
    if (cols->empty()) {
      if (auto st = createTable(db, ctx, t.name, t.stmts); !st) return st;
    } else if (auto st = ensureTableIndexes(db, ctx, t.name, t.indexes); !st) {
      return st;
    }
  }
  // Partitions of regions declared since the table was made.
  for (const auto& s : db.dialect().partitionSQL(events, regions))
    if (auto r = db.q().exec(ctx, s); !r)
      return fail(wrapf(r.error(), "orm: Partition anlegen: {} ({})", r.error().text(), s));
  return {};
}

Status applySchema(DB& db, const Context& ctx) {
  // Sorting comes before any statement, so a reference cycle fails while the database is still
  // unchanged. The order also ensures that a FOREIGN KEY finds its target table.
  auto order = sortedByDeps(db.registry());
  if (!order) return fail(order.error());
  for (const Model* m : *order) {
    auto cols = liveColumns(db, m->table);
    if (!cols) return fail(cols.error());
    if (cols->empty()) {
      if (auto st = createTable(db, ctx, m->table, createTableSQL(db.dialect(), *m)); !st)
        return st;
    } else {
      for (const auto& f : m->fields) {
        if (std::find(cols->begin(), cols->end(), f.column) != cols->end()) continue;
        std::string def = m->kind == ModelKind::EventSourced ? esColumnDDL(db.dialect(), f)
                                                             : columnDDL(db.dialect(), f, false);
        // Each column is its own statement outside a shared transaction. After an interruption the
        // next run finds the columns already added and continues with the rest.
        auto r = db.q().exec(
            ctx, fmt::format("ALTER TABLE {} ADD COLUMN {}", quoteIdent(m->table), def));
        if (!r)
          return fail(wrapf(r.error(), "orm: Spalte {}.{} ergänzen: {}", m->table, f.column,
                            r.error().text()));
      }
      // Must follow the loop above, since a declared index may cover a column that was added only
      // there.
      if (auto st = ensureTableIndexes(db, ctx, m->table, indexDecls(*m, true)); !st) return st;
    }
    if (m->kind == ModelKind::EventSourced)
      if (auto st = ensureESTables(db, ctx, *m); !st) return st;
  }
  return {};
}

}  // namespace orm

namespace orm {

// Creates neither tables nor columns, so registration order is enough. A declared index over a
// column the table still lacks makes it fail.
Status ensureIndexes(DB& db, const Context& ctx) {
  for (const Model* m : db.registry().ordered) {
    struct Table {
      std::string name;
      std::vector<IndexDecl> indexes;
    };
    std::vector<Table> tables = {{m->table, indexDecls(*m, true)}};
    if (m->kind == ModelKind::EventSourced) {
      tables.push_back({esEventsTable(*m), {esEventsIndex(*m, true)}});
      tables.push_back({esEventsTable(*m) + "_archive", {esArchiveIndex(*m, true)}});
    }
    for (const auto& t : tables) {
      auto cols = liveColumns(db, t.name);
      if (!cols) return fail(cols.error());
      // A table that does not exist yet is skipped; createTable brings its indexes along later.
      if (cols->empty()) continue;
      if (auto st = ensureTableIndexes(db, ctx, t.name, t.indexes); !st) return st;
    }
  }
  return {};
}

}  // namespace orm
