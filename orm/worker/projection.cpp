/*
 * Keeps a model's table up to date by refolding whole aggregates instead of applying single events
 * to rows. processProjection goes geo by geo: projectGeo reads the checkpoint, collects the
 * aggregates with later events, then refolds and upserts each of them and moves the checkpoint in
 * one transaction. projectAggregate takes the same refold and upsert path for one aggregate
 * through the caller's Queryer, without touching a checkpoint. Both build their record with
 * foldFresh.
 */
#include "orm/worker/projection.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "orm/model/aggregate_access.h"
#include "orm/model/codec.h"
#include "orm/sql/db.h"

namespace orm {

namespace {

// The geos of one table, found by jumping from each geo to the next through the (geo, seq)
// index: a handful of index probes where a plain DISTINCT would read every row.
std::string distinctGeosSQL(const std::string& table) {
  // With geos "eu" and "local", g yields eu, local and then NULL, because no geo is greater than
  // local. That NULL stops the recursion and the outer WHERE drops it; an empty table starts with
  // NULL and gives no rows.
  return fmt::format(
      "WITH RECURSIVE g(geo) AS (SELECT MIN(\"geo\") FROM {0} UNION ALL "
      "SELECT (SELECT MIN(\"geo\") FROM {0} WHERE \"geo\" > g.geo) FROM g WHERE g.geo IS NOT "
      "NULL) SELECT geo FROM g WHERE geo IS NOT NULL",
      quoteIdent(table));
}

Status appendGeos(DB& db, const Context& ctx, const std::string& table,
                  std::vector<std::string>& out) {
  auto rows = readQ(db).query(ctx, distinctGeosSQL(table));
  if (!rows) return fail(rows.error());
  while (rows->next()) {
    std::string geo;
    if (auto st = detail::decodeTextValue(rows->row()[0], "geo", geo); !st) return st;
    // out is shared by the live and the archive table, so a geo found in both must be added once
    // only.
    if (std::find(out.begin(), out.end(), geo) == out.end()) out.push_back(std::move(geo));
  }
  return rows->err();
}

// The upsert of a model's read row. A row is never set back to an older version: a fold that
// raced a newer one (a pass that outlived its lease) leaves the newer row in place.
std::string readRowUpsertSQL(const Model& m) {
  // The column order here must match the order in which upsertReadRow fills its arguments.
  std::vector<std::string> cols = {"id"};
  for (const auto& f : m.fields) cols.push_back(f.column);
  if (m.tenanted()) cols.push_back("tenant_id");
  cols.push_back("geo");
  cols.push_back("aggregate_seq");
  std::vector<std::string> sets;
  // Starts at 1 to leave out id, the conflict key.
  for (size_t i = 1; i < cols.size(); ++i)
    sets.push_back(fmt::format("{0} = excluded.{0}", quoteIdent(cols[i])));
  // Equal versions still overwrite, so refolding an unchanged aggregate rewrites its row. With
  // version 9 stored, a fold that reached 2 updates nothing, and the statement still succeeds.
  return fmt::format(
      "{} ON CONFLICT (\"id\") DO UPDATE SET {} WHERE excluded.\"aggregate_seq\" >= "
      "{}.\"aggregate_seq\"",
      insertSQL(m.table, cols), fmt::join(sets, ", "), quoteIdent(m.table));
}

Status upsertReadRow(DB& db, const Context& ctx, Queryer& q, const Model& m,
                     const std::string& upsert, std::string_view idText, const ID& tenant,
                     std::string_view geo) {
  auto id = ParseID(idText);
  if (!id) return fail(id.error());
  auto folded = foldFresh(db, ctx, q, m, *id, tenant);
  if (!folded) return fail(folded.error());
  // foldFresh starts at version 0, so 0 here means that no event was folded.
  if (folded->agg->Version() == 0) return {};
  Args args;
  // The 4 are id, tenant, geo and version.
  args.reserve(m.fields.size() + 4);
  args.emplace_back(std::string(idText));
  const KeyProvider* keys = db.options().keys.get();
  for (const auto& f : m.fields) {
    auto v = encodeField(keys, f, folded->rec.get());
    if (!v) return fail(v.error());
    args.push_back(std::move(*v));
  }
  if (m.tenanted()) args.emplace_back(tenant.String());
  args.emplace_back(std::string(geo));
  args.emplace_back(folded->agg->Version());
  if (auto r = q.exec(ctx, upsert, args); !r) return fail(r.error());
  return {};
}

struct Touched {
  std::string id;
  ID tenant;
};

// The aggregates with events after `after` in geo, in order of their first new event, and the
// seq of the last of those events (0 when there are none).
Status readTouched(DB& db, const Context& ctx, const Model& m, const std::string& geo,
                   int64_t after, std::vector<Touched>& touched, int64_t& last) {
  const std::string sql =
      fmt::format("SELECT {} FROM {} WHERE geo = ? AND seq > ? ORDER BY seq",
                  m.tenanted() ? "aggregate_id, tenant_id, seq" : "aggregate_id, seq",
                  quoteIdent(esEventsTable(m)));
  auto rows = readQ(db).query(ctx, sql, {geo, after});
  if (!rows) return fail(rows.error());
  std::unordered_map<std::string, size_t> seen;
  // tenant_id, when selected, moves seq from column 1 to column 2.
  const size_t seqCol = m.tenanted() ? 2 : 1;
  while (rows->next()) {
    const auto& row = rows->row();
    Touched t;
    if (auto st = detail::decodeTextValue(row[0], "aggregate_id", t.id); !st) return st;
    if (m.tenanted())
      if (auto st = t.tenant.Scan(row[1]); !st) return st;
    // Every row overwrites last; because of ORDER BY seq it ends as the highest one.
    if (auto st = detail::decodeIntValue(row[seqCol], "seq", last); !st) return st;
    // The key is copied before t is moved. Events 1 for A, 2 for B and 3 for A give touched = {A,
    // B} and last = 3.
    if (seen.emplace(t.id, touched.size()).second) touched.push_back(std::move(t));
  }
  return rows->err();
}

// upsert is made on first use, so a pass without new events builds no statement text.
Status projectGeo(DB& db, const Context& ctx, const Model& m, const std::string& consumer,
                  std::string& upsert, const std::string& geo) {
  auto cp = getCheckpoint(ctx, readQ(db), consumer, geo);
  if (!cp) return fail(cp.error());
  std::vector<Touched> touched;
  int64_t last = 0;
  if (auto st = readTouched(db, ctx, m, geo, *cp, touched, last); !st) return st;
  if (touched.empty()) return {};
  if (upsert.empty()) upsert = readRowUpsertSQL(m);
  // The refold can already include events appended after readTouched. The checkpoint still moves
  // only to last, so the next pass finds those events again and refolds to the same or a newer
  // version.
  return db.Tx(
      ctx,
      [&](Tx& tx) -> Status {
        for (const auto& t : touched)
          if (auto st = upsertReadRow(db, ctx, tx.q(), m, upsert, t.id, t.tenant, geo); !st)
            return st;
        return setCheckpoint(ctx, tx.q(), consumer, geo, last);
      },
      db.options().unsyncedProjections);
}

}  // namespace

Result<std::vector<std::string>> eventGeos(DB& db, const Context& ctx, const Model& m) {
  std::vector<std::string> geos;
  const std::string live = esEventsTable(m);
  // The archive is searched too, so a geo whose events have all left the live table is still
  // found.
  for (const std::string& table : {live, live + "_archive"})
    if (auto st = appendGeos(db, ctx, table, geos); !st) return fail(st.error());
  return geos;
}

Result<FoldedRecord> foldFresh(DB& db, const Context& ctx, Queryer& q, const Model& m, const ID& id,
                               const ID& tenant) {
  FoldedRecord out;
  out.rec = {m.declType->create(), m.declType->destroy};
  wireAggregate(m, out.rec.get(), db, id);
  // agg points into the object owned by rec and must not outlive it.
  out.agg = m.declType->aggregateOf(out.rec.get());
  AggregateAccess::setVersion(*out.agg, 0);
  if (auto st = foldInto(db, ctx, q, m, *out.agg, 0, std::nullopt, tenant); !st)
    return fail(st.error());
  return out;
}

Status projectAggregate(DB& db, const Context& ctx, Queryer& q, const Model& m, std::string_view id,
                        const ID& tenant, std::string_view geo) {
  return upsertReadRow(db, ctx, q, m, readRowUpsertSQL(m), id, tenant, geo);
}

Status processProjection(DB& db, const Context& ctx, const Model& m) {
  auto geos = eventGeos(db, ctx, m);
  if (!geos) return fail(geos.error());
  const std::string consumer = projectionConsumer(m);
  std::string upsert;
  Status first;
  for (const auto& geo : *geos) {
    // A context that has ended stops the pass, and its error is returned even if an earlier geo
    // had failed.
    if (auto e = ctx.err()) return fail(*e);
    // first converts to true while it holds no error, so only the first failure is stored.
    if (auto st = projectGeo(db, ctx, m, consumer, upsert, geo); !st && first) first = st;
  }
  return first;
}

}  // namespace orm
