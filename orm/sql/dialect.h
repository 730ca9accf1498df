#pragma once
// The SQL that differs between SQLite and PostgreSQL. All statements are written once with "?"
// placeholders; `rebind` turns them into the database's own form.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orm/base/error.h"
#include "orm/sql/queryer.h"

namespace orm {

// What a column holds; each dialect names its own type for it. The numbers are fixed.
enum class ColKind : int { Text = 0, Integer = 1, Float = 2, Bool = 3, Bytes = 4, Json = 5 };

// Which unique key a violation hit, as far as the database's own details tell.
enum class UniqueKey { PrimaryKey, Other, Unknown };

class Dialect {
 public:
  virtual ~Dialect() = default;
  virtual std::string_view autoPK() const = 0;
  virtual std::string_view columnType(ColKind kind) const = 0;
  // Statements that queue every change of `table` for a dual write, in order.
  virtual std::vector<std::string> dualWriteTriggerSQL(std::string_view table,
                                                       std::string_view pkColumn) const = 0;
  virtual std::string_view forUpdate() const = 0;
  // The LIMIT value that means "no limit" (for an OFFSET without LIMIT).
  virtual std::string_view limitAll() const = 0;
  virtual std::string_view name() const = 0;
  virtual std::string_view partitionClause() const = 0;
  virtual std::vector<std::string> partitionSQL(std::string_view table,
                                                const std::vector<std::string>& regions) const = 0;
  virtual std::string rebind(std::string_view sql) const = 0;
  // The live column names of a table; empty for a table that does not exist. Runs on q (which
  // rebinds) with a fresh background context.
  virtual Result<std::vector<std::string>> tableColumns(Queryer& q,
                                                        std::string_view table) const = 0;
  // The names of a table's indexes; empty for a table that does not exist. Runs like
  // tableColumns.
  virtual Result<std::vector<std::string>> tableIndexes(Queryer& q,
                                                        std::string_view table) const = 0;
  // The SQL literal of a kind's empty value (default of columns added later).
  virtual std::string_view zeroLiteral(ColKind kind) const = 0;
  // Takes what an append to the events table `table` must hold until its transaction ends, so
  // that appends queue instead of colliding; nothing where the database has a single writer.
  virtual Status lockForAppend(const Context& ctx, Queryer& q, std::string_view table) const = 0;
  // The key a unique violation reported by this database hit.
  virtual UniqueKey uniqueKeyOf(const DbErrorInfo& info) const = 0;
};

std::unique_ptr<const Dialect> sqliteDialect();
// `yb` selects the YugabyteDB name; nothing in this system sets it.
std::unique_ptr<const Dialect> pgDialect(bool yb = false);

// The only form in which queryers are handed out: every statement passes through the dialect's
// rebind on its way to q.
class DialQ final : public Queryer {
 public:
  DialQ(Queryer& q, const Dialect& dial)
      : q_(&q), dial_(&dial), keepsText_(dial.rebind("?") == "?") {}
  Result<int64_t> exec(const Context& ctx, std::string_view sql, const Args& args = {}) override {
    if (keepsText_) return q_->exec(ctx, sql, args);
    return q_->exec(ctx, dial_->rebind(sql), args);
  }
  Result<Rows> query(const Context& ctx, std::string_view sql, const Args& args = {}) override {
    if (keepsText_) return q_->query(ctx, sql, args);
    return q_->query(ctx, dial_->rebind(sql), args);
  }

 private:
  Queryer* q_;
  const Dialect* dial_;
  bool keepsText_;  // the dialect leaves "?" alone: no copy of every statement
};

// "?" outside single quotes becomes $1, $2, ...; nothing else is recognised.
std::string rebindDollar(std::string_view sql);
// Appends the decimal digits of a non-negative number.
void appendInt(std::string& out, int n);

}  // namespace orm
