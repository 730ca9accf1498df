/*
 * Builds the SQL pieces for reading stored events, scans the resulting rows into EventRow and
 * turns those into CloudEvents. The column list and the scan agree only by position, so a column
 * change has to be made in both. The payload passes through as text without being parsed, and the
 * type name comes from the dictionary in the handle's event-store state.
 */
#include "orm/es/cloudevent.h"

#include "orm/base/text.h"
#include "orm/es/eventtypes.h"
#include "orm/es/state.h"
#include "orm/sql/db.h"

namespace orm {

namespace {

constexpr std::string_view kEventColumns =
    R"("aggregate_id", "aggregate_seq", "geo", "seq", "event_id", "occurred_at", "type_id", "data")";

// Steals the string when the cell already holds one, leaving it moved from; other kinds go to the
// general text decoder.
Status scanText(std::vector<Value>& row, size_t i, std::string_view column, std::string& out) {
  if (auto* s = std::get_if<std::string>(&row[i])) {
    out = std::move(*s);
    return {};
  }
  return detail::decodeTextValue(row[i], column, out);
}

}  // namespace

std::string esEventSelect(const Model& m) {
  std::string cols(kEventColumns);
  if (m.tenanted()) cols += R"(, "tenant_id")";
  return cols;
}

std::string esEventsFrom(const Model& m, bool withArchive) {
  std::string live = quoteIdent(esEventsTable(m));
  if (!withArchive) return live;
  // UNION ALL pairs columns by position, so both halves use the same list.
  std::string cols = esEventSelect(m);
  return fmt::format("(SELECT {} FROM {} UNION ALL SELECT {} FROM {}) AS ev", cols, live, cols,
                     quoteIdent(esEventsTable(m) + "_archive"));
}

Status scanEventRow(const Model& m, std::vector<Value>& row, EventRow& out) {
  const size_t want = m.tenanted() ? 9 : 8;
  if (row.size() != want)
    return failf("sql: expected {} destination arguments in Scan, not {}", row.size(), want);
  std::string occurred;
  // Later steps run only while st is good, so the first failure is the one reported and out may
  // stay partly filled.
  Status st = scanText(row, 0, "aggregate_id", out.aggregateID);
  if (st) st = detail::decodeIntValue(row[1], "aggregate_seq", out.aggSeq);
  if (st) st = scanText(row, 2, "geo", out.geo);
  if (st) st = detail::decodeIntValue(row[3], "seq", out.seq);
  if (st) st = scanText(row, 4, "event_id", out.eventID);
  if (st) st = scanText(row, 5, "occurred_at", occurred);
  if (st) st = detail::decodeIntValue(row[6], "type_id", out.typeID);
  if (st) st = scanText(row, 7, "data", out.data);
  if (!st) return st;
  // Clears a tenant left in out by an earlier scan, since the tenant-free case writes none.
  out.tenant = ID{};
  if (m.tenanted())
    if (auto scanned = out.tenant.Scan(row[8]); !scanned) return scanned;
  auto t = parseTime(occurred);
  if (!t)
    return fail(wrapf(t.error(), "orm: occurred_at {}: {}", quote(occurred), t.error().text()));
  out.occurred = *t;
  return {};
}

CloudEvent cloudEvent(const DB& db, const Model& m, EventRow row) {
  CloudEvent ev;
  ev.ID = std::move(row.eventID);
  ev.Source = "/orm/" + m.table;
  // Type stays empty before a dictionary is installed too; dict keeps the dictionary alive while
  // the name is copied.
  if (auto dict = esState(db).types.load())
    if (const std::string* type = dict->typeOf(row.typeID)) ev.Type = *type;
  ev.Subject = std::move(row.aggregateID);
  ev.Time = row.occurred;
  ev.Data = std::move(row.data);
  ev.Tenant = row.tenant;
  ev.Geo = std::move(row.geo);
  ev.Sequence = row.seq;
  ev.AggregateSeq = row.aggSeq;
  return ev;
}

}  // namespace orm
