/*
 * Answers the dialect interface for SQLite, mostly with constant SQL fragments that callers splice
 * into their statements. Column and index lookups instead run a catalogue query on the caller's
 * queryer and pick out the name column. The class holds no state, so its methods can be called in
 * any order.
 */
#include "orm/model/registry.h"
#include "orm/sql/dialect.h"
#include "orm/sql/dialect_internal.h"

namespace orm {

namespace {

class SqliteDialect final : public Dialect {
 public:
  // Exactly this type makes the column an alias of the rowid, so SQLite assigns the key when an
  // insert omits it.
  std::string_view autoPK() const override { return "INTEGER PRIMARY KEY"; }

  std::string_view columnType(ColKind kind) const override {
    switch (kind) {
      case ColKind::Integer:
        return "INTEGER";
      case ColKind::Float:
        return "REAL";
      case ColKind::Bool:
        return "INTEGER";
      case ColKind::Bytes:
        return "BLOB";
      default:
        return "TEXT";
    }
  }

  std::vector<std::string> dualWriteTriggerSQL(std::string_view table,
                                               std::string_view pk) const override {
    struct Event {
      const char* when;
      const char* suffix;
      const char* row;
      const char* op;
    };
    // A delete trigger has no NEW row, so its key comes from OLD. For table notes with key id, the
    // first entry gives trigger tsrn_dw_notes_ins, which queues NEW's id as an upsert.
    static constexpr Event kEvents[] = {{"INSERT", "_ins", "NEW", "upsert"},
                                        {"UPDATE", "_upd", "NEW", "upsert"},
                                        {"DELETE", "_del", "OLD", "delete"}};
    std::vector<std::string> out;
    for (const auto& e : kEvents) {
      out.push_back(fmt::format(
          "CREATE TRIGGER IF NOT EXISTS {} AFTER {} ON {} BEGIN\n"
          "\t\t\tINSERT INTO tsrn_dualwrite_queue (tbl, pk, op, changed_at) VALUES ('{}', {}.{}, "
          "'{}', {});\n\t\tEND",
          quoteIdent(fmt::format("tsrn_dw_{}{}", table, e.suffix)), e.when, quoteIdent(table),
          table, e.row, quoteIdent(pk), e.op, "strftime('%Y-%m-%dT%H:%M:%fZ','now')"));
    }
    return out;
  }

  std::string_view forUpdate() const override { return ""; }
  // SQLite's grammar allows OFFSET only after a LIMIT, and a negative limit means unbounded.
  std::string_view limitAll() const override { return "-1"; }
  std::string_view name() const override { return "sqlite"; }
  std::string_view partitionClause() const override { return ""; }
  std::vector<std::string> partitionSQL(std::string_view,
                                        const std::vector<std::string>&) const override {
    return {};
  }
  // DialQ probes this with a lone "?" and, finding it unchanged, passes statements on without
  // calling here again.
  std::string rebind(std::string_view sql) const override { return std::string(sql); }

  Result<std::vector<std::string>> tableColumns(Queryer& q, std::string_view table) const override {
    // Each table_info row starts with cid, then name, hence column 1. An unknown table gives no
    // rows and so an empty list.
    return columnOfRows(q, fmt::format("PRAGMA table_info({})", quoteIdent(table)), {}, 1);
  }

  Result<std::vector<std::string>> tableIndexes(Queryer& q, std::string_view table) const override {
    return columnOfRows(q, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ?",
                        {std::string(table)}, 0);
  }

  // The single writer connection already queues appends.
  Status lockForAppend(const Context&, Queryer&, std::string_view) const override { return {}; }

  UniqueKey uniqueKeyOf(const DbErrorInfo& info) const override {
    // These are extended codes: 1555 is 19 + 6 * 256, so a bare constraint code 19 ends as
    // Unknown.
    if (info.sqliteCode == 1555 /* SQLITE_CONSTRAINT_PRIMARYKEY */) return UniqueKey::PrimaryKey;
    if (info.sqliteCode == 2067 /* SQLITE_CONSTRAINT_UNIQUE */) return UniqueKey::Other;
    return UniqueKey::Unknown;
  }

  std::string_view zeroLiteral(ColKind kind) const override {
    switch (kind) {
      case ColKind::Integer:
      case ColKind::Float:
      case ColKind::Bool:
        return "0";
      case ColKind::Bytes:
        return "x''";
      case ColKind::Json:
        // The text null is valid JSON, which an empty string would not be.
        return "'null'";
      default:
        return "''";
    }
  }
};

}  // namespace

std::unique_ptr<const Dialect> sqliteDialect() { return std::make_unique<SqliteDialect>(); }

}  // namespace orm
