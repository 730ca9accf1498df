/*
 * Renders a query's collected conditions, order terms and limits into SQL and runs it on the
 * repository's handle. Every statement starts from build(), which checks the model, adds the
 * tenant filter and returns the WHERE part, its arguments and the tail separately. Reading records
 * uses both parts; counting, the existence check, deleting and updating use only the WHERE part.
 * Errors in rendering are returned before anything reaches the database.
 */
#include "orm/crud/query.h"

#include <fmt/format.h>

#include "orm/base/text.h"
#include "orm/model/resolve.h"

namespace orm {

namespace {

// The enum check of a bulk update: unlike an insert, the empty text must be listed too.
Status checkSetEnum(const Model& m, const Field& f, const Value& v) {
  const auto* text = std::get_if<std::string>(&v);
  // Only text is checked against the list; a null or a number passes, as does any value of a field
  // without an enum.
  if (f.enumVals.empty() || !text) return {};
  for (const auto& e : f.enumVals)
    if (e == *text) return {};
  return fail(
      wrapf(ErrEnumValue, "{}: {}.{} = {}", ErrEnumValue.text(), m.name, f.name, quote(*text)));
}

}  // namespace

// On success the model is known to be registered, which is why the callers dereference r_.model()
// without a test of their own.
Result<QueryCore::Built> QueryCore::build() const {
  const Model* m = r_.model();
  if (!m) return fail(r_.notRegistered());
  Built b;
  // The tenant comes first in both the text and the arguments, so its value matches the first "?".
  // Without a tenant in the context the query fails instead of running unfiltered.
  if (m->tenanted()) {
    auto tenant = tenantFrom(ctx_);
    if (!tenant) return fail(ErrNoTenant);
    b.where = " WHERE tenant_id = ?";
    b.args.push_back(tenant->String());
  }
  for (const auto& c : conds_) {
    auto term = c.sql(*m, b.args);
    if (!term) return fail(term.error());
    // The first term opens the clause and later ones narrow it. With a tenant and Eq("Status",
    // "x") the result has the form WHERE tenant_id = ? AND "status" = ?, with the column quoted by
    // the dialect-neutral helper.
    b.where += b.where.empty() ? " WHERE " : " AND ";
    b.where += *term;
  }
  for (std::size_t i = 0; i < orders_.size(); ++i) {
    auto col = queryColumn(*m, orders_[i].field);
    if (!col) return fail(col.error());
    b.tail += i ? ", " : " ORDER BY ";
    b.tail += quoteIdent(*col);
    b.tail += orders_[i].dir == Dir::Desc ? " DESC" : " ASC";
  }
  if (limit_ > 0) b.tail += fmt::format(" LIMIT {}", limit_);
  if (offset_ > 0) {
    // SQLite takes OFFSET only after a LIMIT, so an offset on its own gets the dialect's value for
    // no limit.
    if (limit_ <= 0) b.tail += fmt::format(" LIMIT {}", r_.handle().db().dialect().limitAll());
    b.tail += fmt::format(" OFFSET {}", offset_);
  }
  return b;
}

Result<Statement> QueryCore::selectSQL() const {
  auto b = build();
  if (!b) return fail(b.error());
  const Model& m = *r_.model();
  return Statement{
      fmt::format("SELECT {} FROM {}{}{}", selectList(m), quoteIdent(m.table), b->where, b->tail),
      std::move(b->args)};
}

Result<std::vector<RecordPtr>> QueryCore::all() const {
  auto st = selectSQL();
  if (!st) return fail(st.error());
  Handle& h = r_.handle();
  auto rows = h.q().query(ctx_, st->sql, st->args);
  if (!rows) return fail(rows.error());
  return scanModelRows(h, *r_.model(), std::move(*rows));
}

// Runs the same statement as all(), but hands place and out to the scanner so that records are
// decoded where the caller wants them.
Status QueryCore::allInto(PlaceRecord place, void* out) const {
  auto st = selectSQL();
  if (!st) return fail(st.error());
  Handle& h = r_.handle();
  auto rows = h.q().query(ctx_, st->sql, st->args);
  if (!rows) return fail(rows.error());
  return scanModelRowsInto(h, *r_.model(), std::move(*rows), place, out);
}

RecordCursor QueryCore::iter() const {
  auto st = selectSQL();
  // There is no Result around the cursor, so a failure travels inside it and shows when the caller
  // asks for a record.
  if (!st) return RecordCursor(st.error());
  Handle& h = r_.handle();
  auto rows = h.q().query(ctx_, st->sql, st->args);
  if (!rows) return RecordCursor(rows.error());
  return RecordCursor(h, *r_.model(), std::move(*rows));
}

Result<RecordPtr> QueryCore::first() {
  limit_ = 1;
  auto recs = all();
  if (!recs) return fail(recs.error());
  if (recs->empty()) return fail(ErrNoRecord);
  return std::move(recs->front());
}

// The tail is left out, so the count covers all matches: with 25 matching rows and a limit of 10
// it is 25.
Result<int64_t> QueryCore::count() const {
  auto b = build();
  if (!b) return fail(b.error());
  auto row = r_.handle().q().queryRow(
      ctx_, fmt::format("SELECT COUNT(*) FROM {}{}", quoteIdent(r_.model()->table), b->where),
      b->args);
  if (!row) return fail(row.error());
  int64_t n = 0;
  if (auto st = detail::decodeIntValue((*row)[0], "COUNT(*)", n); !st) return fail(st.error());
  return n;
}

Result<bool> QueryCore::exists() const {
  auto b = build();
  if (!b) return fail(b.error());
  auto rows = r_.handle().q().query(
      ctx_, fmt::format("SELECT 1 FROM {}{} LIMIT 1", quoteIdent(r_.model()->table), b->where),
      b->args);
  if (!rows) return fail(rows.error());
  if (rows->next()) return true;
  // next() gives false both at the end and on a failure; without this test a broken read would be
  // reported as no match.
  if (!rows->err()) return fail(rows->err().error());
  return false;
}

Result<int64_t> QueryCore::deleteRows() const {
  auto b = build();
  if (!b) return fail(b.error());
  // No RESTRICT check here: the table's foreign keys decide.
  return r_.handle().q().exec(
      ctx_, fmt::format("DELETE FROM {}{}", quoteIdent(r_.model()->table), b->where), b->args);
}

Result<Value> QueryCore::assignmentValue(const Field& f, const Assignment& a) const {
  const Model& m = *r_.model();
  // The plain value is decoded into a scratch record first, because encodeField reads its input
  // from a record member.
  if (f.encrypted) {
    // Through the field codec, which seals the plaintext.
    RecordPtr tmp = newRecord(*m.declType);
    if (!isNull(a.value)) {
      if (auto st = f.declType->decode(f.in(tmp.get()), a.value, f.column); !st)
        return fail(st.error());
    }
    return encodeField(r_.handle().db().options().keys.get(), f, tmp.get());
  }
  if (auto st = checkSetEnum(m, f, a.value); !st) return fail(st.error());
  return a.value;
}

// Each assignment is checked and encoded before the one UPDATE runs, so a bad entry anywhere in
// the list leaves the table unchanged.
Result<int64_t> QueryCore::updateSet(const std::vector<Assignment>& set) const {
  if (set.empty()) return failf("orm: UpdateSet ohne Zuweisungen");
  auto b = build();
  if (!b) return fail(b.error());
  const Model& m = *r_.model();
  std::string clauses;
  Args args;
  args.reserve(set.size() + b->args.size());
  for (const auto& a : set) {
    // Looked up directly and not through queryColumn, since an encrypted field may be assigned
    // though it cannot be filtered on.
    const Field* f = m.fieldByName(a.field);
    if (!f) return failf("orm: {}: unbekanntes Feld {} in UpdateSet", m.name, quote(a.field));
    if (f->pk || f->immutable) return failf("orm: {}.{} ist unveränderlich", m.name, a.field);
    if (a.badTime)
      return fail(wrapf(ErrTimeRange, "{} (Spalte {})", ErrTimeRange.text(), f->column));
    auto v = assignmentValue(*f, a);
    if (!v) return fail(v.error());
    args.push_back(std::move(*v));
    if (!clauses.empty()) clauses += ", ";
    clauses += quoteIdent(f->column) + " = ?";
  }
  // The SET marks stand before the WHERE marks, so the filter's arguments go last although build()
  // made them first. Setting one field to x for tenant t with a condition on 5 gives x, t, 5.
  std::move(b->args.begin(), b->args.end(), std::back_inserter(args));
  return r_.handle().q().exec(
      ctx_, fmt::format("UPDATE {} SET {}{}", quoteIdent(m.table), clauses, b->where), args);
}

}  // namespace orm
