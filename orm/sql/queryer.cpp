/*
 * Looks up row values by column name, steps a driver's Cursor through Rows, and finds database
 * details inside wrapped errors. Rows::next drops the cursor at the end or on an error, so the
 * connection is released without close().
 */
#include "orm/sql/queryer.h"

namespace orm {

const Value* Row::get(std::string_view column) const {
  if (!columns) return nullptr;
  for (std::size_t i = 0; i < columns->size() && i < values.size(); ++i)
    if ((*columns)[i] == column) return &values[i];
  return nullptr;
}

ColumnNames Rows::columns() {
  if (!columns_ && cursor_) columns_ = cursor_->columns();
  return columns_ ? columns_ : std::make_shared<const std::vector<std::string>>();
}

bool Rows::next() {
  if (!cursor_) return false;
  auto more = cursor_->next(row_);
  if (more && *more) return true;
  if (!more) err_ = fail(more.error());
  // The connection goes back before the caller's next statement needs it.
  cursor_.reset();
  row_.clear();
  return false;
}

Result<Row> Queryer::queryRow(const Context& ctx, std::string_view sql, const Args& args) {
  auto rows = query(ctx, sql, args);
  if (!rows) return fail(rows.error());
  if (!rows->next()) {
    // next() returns false both for a failure and for an empty result; err() tells them apart.
    if (!rows->err()) return fail(rows->err().error());
    return fail(ErrNoRows);
  }
  Row r{rows->columns(), rows->take()};
  return r;
}

const DbErrorInfo* dbErrorInfo(const Error& err) {
  if (auto* d = err.detail<DbErrorInfo>()) return d;
  // Searches depth first, so the first cause that carries details wins.
  for (const auto& c : err.causes())
    if (auto* d = dbErrorInfo(c)) return d;
  return nullptr;
}

}  // namespace orm
