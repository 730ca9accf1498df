#pragma once
// Our small SQL layer: rows read as vectors of Value, the Queryer interface that pools and
// transactions share, and the details drivers attach to database errors.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orm/base/context.h"
#include "orm/base/db_value.h"
#include "orm/base/error.h"

namespace orm {

inline const Error ErrNoRows{"sql: no rows in result set"};
inline const Error ErrDBClosed{"sql: database is closed"};

using ColumnNames = std::shared_ptr<const std::vector<std::string>>;

// A driver's row source. next() fills row (reusing its storage) and returns false at the end.
class Cursor {
 public:
  virtual ~Cursor() = default;
  virtual ColumnNames columns() = 0;
  virtual Result<bool> next(std::vector<Value>& row) = 0;
  // False when every row is already in memory, so the connection can go back to its pool at once.
  virtual bool holdsConnection() const { return true; }
};

// One row with the names of its columns.
struct Row {
  ColumnNames columns;
  std::vector<Value> values;

  std::size_t size() const { return values.size(); }
  const Value& operator[](std::size_t i) const { return values[i]; }
  // The value of the named column, or nullptr.
  const Value* get(std::string_view column) const;
};

// The rows of a query, read one at a time:
//   while (rows.next()) use(rows.row());
//   if (!rows.err()) ...
// The connection is held until the last row was read or the Rows are destroyed.
class Rows {
 public:
  Rows() = default;
  explicit Rows(std::unique_ptr<Cursor> cursor) : cursor_(std::move(cursor)) {}
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept = default;

  // The column names; known until the rows have ended.
  ColumnNames columns();
  bool next();
  const std::vector<Value>& row() const { return row_; }
  const Value& operator[](std::size_t i) const { return row_[i]; }
  // Takes the current row's values (for collecting rows without copying).
  std::vector<Value> take() { return std::move(row_); }
  // Exchanges the current row's values with other's, keeping both buffers for reuse.
  void swapRow(std::vector<Value>& other) { row_.swap(other); }
  const Status& err() const { return err_; }
  void close() { cursor_.reset(); }

 private:
  std::unique_ptr<Cursor> cursor_;
  ColumnNames columns_;
  std::vector<Value> row_;
  Status err_;
};

// The three statement operations that pools, transactions and the dialect wrapper offer.
class Queryer {
 public:
  virtual ~Queryer() = default;
  // Runs a statement and returns the number of rows it changed.
  virtual Result<int64_t> exec(const Context& ctx, std::string_view sql, const Args& args = {}) = 0;
  virtual Result<Rows> query(const Context& ctx, std::string_view sql, const Args& args = {}) = 0;
  // The first row, or ErrNoRows.
  Result<Row> queryRow(const Context& ctx, std::string_view sql, const Args& args = {});
};

// How a database error is classified, from SQLSTATE (PostgreSQL) or the extended result code
// (SQLite).
enum class DbErrorKind { Other, Unique, ForeignKey, NotNull, Check };

// What a driver attaches to the errors the database reports. The error text stays the driver's
// message, so callers that only read text still can.
struct DbErrorInfo {
  DbErrorKind kind = DbErrorKind::Other;
  std::string sqlstate;    // PostgreSQL: five-character SQLSTATE
  std::string constraint;  // PostgreSQL: the violated constraint's name, when reported
  int sqliteCode = 0;      // SQLite: extended result code
};

// The database details of err or of an error it wraps, or nullptr when none is a database error.
const DbErrorInfo* dbErrorInfo(const Error& err);

}  // namespace orm
