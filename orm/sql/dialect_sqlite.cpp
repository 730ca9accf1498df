#include "orm/model/registry.h"
#include "orm/sql/dialect.h"
#include "orm/sql/dialect_internal.h"

namespace orm {

namespace {

class SqliteDialect final : public Dialect {
 public:
  std::string_view autoPK() const override { return "INTEGER PRIMARY KEY"; }

  std::string_view columnType(int kind) const override {
    switch (kind) {
      case 1:
        return "INTEGER";
      case 2:
        return "REAL";
      case 3:
        return "INTEGER";
      case 4:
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
  std::string_view limitAll() const override { return "-1"; }
  std::string_view name() const override { return "sqlite"; }
  std::string_view partitionClause() const override { return ""; }
  std::vector<std::string> partitionSQL(std::string_view,
                                        const std::vector<std::string>&) const override {
    return {};
  }
  std::string rebind(std::string_view sql) const override { return std::string(sql); }

  Result<std::vector<std::string>> tableColumns(Queryer& q, std::string_view table) const override {
    return columnOfRows(q, fmt::format("PRAGMA table_info({})", quoteIdent(table)), {}, 1);
  }

  Result<std::vector<std::string>> tableIndexes(Queryer& q, std::string_view table) const override {
    return columnOfRows(q, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ?",
                        {std::string(table)}, 0);
  }

  std::string_view zeroLiteral(int kind) const override {
    switch (kind) {
      case 1:
      case 2:
      case 3:
        return "0";
      case 4:
        return "x''";
      case 5:
        return "'null'";
      default:
        return "''";
    }
  }
};

}  // namespace

std::unique_ptr<const Dialect> sqliteDialect() { return std::make_unique<SqliteDialect>(); }

}  // namespace orm
