#pragma once
// The schema generator: tables and indexes of the registered models. It only ever adds.

#include <string>
#include <vector>

#include "orm/base/context.h"
#include "orm/model/registry.h"
#include "orm/sql/dialect.h"

namespace orm {

class Dialect;
class DB;

// Creates missing tables (each with its indexes and keys in one transaction), adds missing
// columns and the declared indexes an existing table lacks, in dependency order. Nothing is
// dropped or retyped. Tables already done stay when a later one fails.
Status applySchema(DB& db, const Context& ctx);
// The live, archive and snapshot tables of one event-sourced model.
Status ensureESTables(DB& db, const Context& ctx, const Model& m);

// Makes sure every existing table of the registered models has each of its declared indexes.
// Migrate runs it at every start.
Status ensureIndexes(DB& db, const Context& ctx);

// One declared index: its name and the statement that creates it.
struct IndexDecl {
  std::string name;
  std::string sql;
};

ColKind colKindOf(const Field& f);
// One column definition; create=true for a new table, false for ALTER TABLE ADD COLUMN.
std::string columnDDL(const Dialect& d, const Field& f, bool create);
std::string esColumnDDL(const Dialect& d, const Field& f);
std::string uniqueIndexSQL(const Model& m, const std::vector<std::string>& columns);
std::vector<std::string> indexStmts(const Model& m);
// The indexes of indexStmts; with ifNotExists their statements skip an index already there.
std::vector<IndexDecl> indexDecls(const Model& m, bool ifNotExists);
IndexDecl esEventsIndex(const Model& m, bool ifNotExists);
IndexDecl esArchiveIndex(const Model& m, bool ifNotExists);
std::vector<std::string> createTableSQL(const Dialect& d, const Model& m);
std::vector<std::string> esReadModelSQL(const Dialect& d, const Model& m);
std::vector<std::string> esEventsSQL(const Dialect& d, const Model& m,
                                     const std::vector<std::string>& regions);
std::vector<std::string> esArchiveSQL(const Dialect& d, const Model& m);
std::vector<std::string> esSnapshotsSQL(const Dialect& d, const Model& m);

}  // namespace orm
