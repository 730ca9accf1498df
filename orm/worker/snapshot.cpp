/*
 * Stores snapshots of event-sourced aggregates once enough events or time have passed, and moves
 * events that are no longer needed live into an archive table. maybeSnapshot compares each
 * aggregate's newest live event with its newest snapshot and hands those that are due to
 * snapshotAggregate, which folds the state, stores it and prunes old snapshots. maybeArchive works
 * from the snapshots this leaves behind: an event goes only if the second-newest snapshot covers
 * it and the projection's checkpoint has passed it. An aggregate with fewer than two stored
 * snapshots therefore keeps its live events.
 */
#include "orm/worker/snapshot.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "orm/base/clock.h"
#include "orm/es/aggregate.h"
#include "orm/sql/db.h"
#include "orm/worker/projection.h"

namespace orm {

namespace {

// One aggregate with live events; tenant stays zero for models without tenants.
struct Candidate {
  std::string id;
  ID tenant;
  int64_t cur = 0;  // highest live aggregate_seq
  Time oldest;      // earliest live occurred_at; zero when unreadable
};

// The default, seq 0, stands for an aggregate that has no snapshot yet.
struct SnapState {
  int64_t seq = 0;
  Time taken;  // zero when unreadable
};

// A stored time text, or the zero time when it is absent or does not parse.
Time timeOrZero(const Value& v) {
  std::string text;
  // The column name is left empty because the error that would carry it is dropped.
  if (!detail::decodeTextValue(v, "", text)) return {};
  auto t = parseTime(text);
  return t ? *t : Time{};
}

std::string snapshotsTable(const Model& m) { return m.table + "_snapshots"; }

// The filter that narrows both reads to the aggregates with live events of one geo after a seq.
std::string touchedSince(const Model& m) {
  // The placeholders take the geo first and then the seq, and both callers fill them in that
  // order. The seq itself is excluded: after 10, events from 11 on count.
  return fmt::format(
      R"("aggregate_id" IN (SELECT "aggregate_id" FROM {} WHERE "geo" = ? AND "seq" > ?))",
      quoteIdent(esEventsTable(m)));
}

// With a geo, the filter selects aggregates and not events: if only event 5 of an aggregate is
// new, MAX and MIN still run over all its live events, so oldest can be the time of event 1.
// Without a geo every aggregate with live events is read.
Result<std::vector<Candidate>> readCandidates(DB& db, const Context& ctx, const Model& m,
                                              const std::string* geo, int64_t after) {
  const std::string keys = m.tenanted() ? R"("aggregate_id", "tenant_id")" : R"("aggregate_id")";
  std::string where;
  Args args;
  if (geo) {
    where = " WHERE " + touchedSince(m);
    args = {*geo, after};
  }
  const std::string sql = fmt::format(
      R"(SELECT {0}, MAX("aggregate_seq"), MIN("occurred_at") FROM {1}{2} GROUP BY {0})", keys,
      quoteIdent(esEventsTable(m)), where);
  auto rows = readQ(db).query(ctx, sql, args);
  if (!rows) return fail(rows.error());
  std::vector<Candidate> out;
  // The tenant column shifts what follows: the highest seq is at index 2 and the oldest time at 3
  // for a tenanted model, at 1 and 2 otherwise.
  const size_t n = m.tenanted() ? 1 : 0;
  while (rows->next()) {
    const auto& row = rows->row();
    Candidate c;
    if (auto st = detail::decodeTextValue(row[0], "aggregate_id", c.id); !st)
      return fail(st.error());
    if (m.tenanted())
      if (auto st = c.tenant.Scan(row[1]); !st) return fail(st.error());
    if (auto st = detail::decodeIntValue(row[n + 1], "aggregate_seq", c.cur); !st)
      return fail(st.error());
    // An unreadable time does not fail the run; it only leaves the age rule without a starting
    // point.
    c.oldest = timeOrZero(row[n + 2]);
    out.push_back(std::move(c));
  }
  if (!rows->err()) return fail(rows->err().error());
  return out;
}

// Uses the same filter as readCandidates, so both reads speak of the same aggregates. One without
// a snapshot is simply absent from the map.
Result<std::unordered_map<std::string, SnapState>> readStates(DB& db, const Context& ctx,
                                                              const Model& m,
                                                              const std::string* geo,
                                                              int64_t after) {
  std::string where;
  Args args;
  if (geo) {
    where = " WHERE " + touchedSince(m);
    args = {*geo, after};
  }
  const std::string sql = fmt::format(
      R"(SELECT "aggregate_id", MAX("aggregate_seq"), MAX("taken_at") FROM {}{} GROUP BY "aggregate_id")",
      quoteIdent(snapshotsTable(m)), where);
  auto rows = readQ(db).query(ctx, sql, args);
  if (!rows) return fail(rows.error());
  std::unordered_map<std::string, SnapState> out;
  while (rows->next()) {
    const auto& row = rows->row();
    std::string id;
    SnapState s;
    if (auto st = detail::decodeTextValue(row[0], "aggregate_id", id); !st) return fail(st.error());
    if (auto st = detail::decodeIntValue(row[1], "aggregate_seq", s.seq); !st)
      return fail(st.error());
    s.taken = timeOrZero(row[2]);
    out.emplace(std::move(id), s);
  }
  if (!rows->err()) return fail(rows->err().error());
  return out;
}

// Either rule alone makes an aggregate due; every below 1 or a maxAge of zero or less switches
// that rule off.
struct Trigger {
  int every = 0;
  Duration maxAge{0};
};

// Reads the candidates (of one geo after a seq, or all) and snapshots those that are due; the
// first failure ends the run.
Status snapshotDue(DB& db, const Context& ctx, const Model& m, const Trigger& trig,
                   const std::string* geo, int64_t after) {
  auto candidates = readCandidates(db, ctx, m, geo, after);
  if (!candidates) return fail(candidates.error());
  if (candidates->empty()) return {};
  auto states = readStates(db, ctx, m, geo, after);
  if (!states) return fail(states.error());
  // Read once, so all candidates of a run are measured against the same moment.
  const Time now = db.clock().now();
  for (const auto& c : *candidates) {
    SnapState s;
    if (auto it = states->find(c.id); it != states->end()) s = it->second;
    // Nothing has happened since the newest snapshot. This also keeps the age rule from storing an
    // idle aggregate again and again.
    if (c.cur <= s.seq) continue;
    // With every at 100 and a snapshot at 200, an aggregate at 299 is 99 events ahead and waits;
    // at 300 it is due.
    bool due = trig.every >= 1 && c.cur - s.seq >= trig.every;
    if (!due && trig.maxAge > Duration::zero()) {
      // Before the first snapshot, age counts from the oldest live event. If neither time is
      // readable, only the event count can make the aggregate due.
      const Time ref = s.taken.isZero() ? c.oldest : s.taken;
      due = !ref.isZero() && now.sub(ref) >= trig.maxAge;
    }
    if (due)
      if (auto st = snapshotAggregate(db, ctx, m, c.id, c.tenant); !st) return st;
  }
  return {};
}

struct Bound {
  std::string id;
  int64_t seq = 0;  // aggregate_seq of the second-newest snapshot
};

// The condition drops each aggregate's newest snapshot, and MAX then picks the highest of the
// rest: snapshots at 10, 20 and 30 give 20. An aggregate with a single snapshot yields no row.
Result<std::vector<Bound>> readBounds(DB& db, const Context& ctx, const Model& m) {
  const std::string t = quoteIdent(snapshotsTable(m));
  const std::string sql = fmt::format(
      "SELECT s.aggregate_id, MAX(s.aggregate_seq) FROM {0} s\n"
      "WHERE s.aggregate_seq < (SELECT MAX(s2.aggregate_seq) FROM {0} s2 WHERE s2.aggregate_id = "
      "s.aggregate_id)\n"
      "GROUP BY s.aggregate_id",
      t);
  auto rows = readQ(db).query(ctx, sql);
  if (!rows) return fail(rows.error());
  std::vector<Bound> out;
  while (rows->next()) {
    Bound b;
    if (auto st = detail::decodeTextValue(rows->row()[0], "aggregate_id", b.id); !st)
      return fail(st.error());
    if (auto st = detail::decodeIntValue(rows->row()[1], "aggregate_seq", b.seq); !st)
      return fail(st.error());
    out.push_back(std::move(b));
  }
  if (!rows->err()) return fail(rows->err().error());
  return out;
}

// One checkpoint per geo that has events of this model, because archiving compares an event's seq
// with the checkpoint of its geo.
Result<GeoSeqs> projectionCheckpoints(DB& db, const Context& ctx, const Model& m) {
  auto geos = eventGeos(db, ctx, m);
  if (!geos) return fail(geos.error());
  GeoSeqs out;
  const std::string consumer = projectionConsumer(m);
  for (const auto& geo : *geos) {
    auto cp = getCheckpoint(ctx, readQ(db), consumer, geo);
    if (!cp) return fail(cp.error());
    out[geo] = *cp;
  }
  return out;
}

}  // namespace

// after holds the seq per geo from which events count as new; null asks for a scan of all
// aggregates. The first failure is returned, and snapshots stored before it remain.
Status maybeSnapshot(DB& db, const Context& ctx, const Model& m, const GeoSeqs* after) {
  if (m.opts.snapshotDisabled) return {};
  // A model without its own interval takes the default of the database options. If that is below 1
  // too and no age is set, there is no rule left to apply.
  Trigger trig{m.opts.snapshotEvery < 1 ? db.options().defaultSnapshotEach : m.opts.snapshotEvery,
               m.opts.snapshotMaxAge};
  if (trig.every < 1 && trig.maxAge <= Duration::zero()) return {};
  // Age makes aggregates due without new events, so only the whole scan will do.
  if (!after || trig.maxAge > Duration::zero()) return snapshotDue(db, ctx, m, trig, nullptr, 0);
  auto geos = eventGeos(db, ctx, m);
  if (!geos) return fail(geos.error());
  for (const auto& geo : *geos) {
    auto it = after->find(geo);
    // A geo missing from after starts at 0, so its aggregates are looked at in full.
    if (auto st = snapshotDue(db, ctx, m, trig, &geo, it == after->end() ? 0 : it->second); !st)
      return st;
  }
  return {};
}

// Folding and serialising are done before the transaction opens, which keeps it down to two
// statements. Events appended in the meantime do no harm: the row is stored under the version that
// was folded, and later events simply follow it.
Status snapshotAggregate(DB& db, const Context& ctx, const Model& m, std::string_view idText,
                         const ID& tenant) {
  auto id = ParseID(idText);
  if (!id) return fail(id.error());
  auto folded = foldFresh(db, ctx, readQ(db), m, *id, tenant);
  if (!folded) return fail(folded.error());
  const int64_t version = folded->agg->Version();
  // Version 0 means no events were folded, so there is no state worth storing.
  if (version == 0) return {};
  auto state = marshalSnapshot(*m.declType, folded->rec.get());
  if (!state)
    return fail(wrapf(state.error(), "orm: Snapshot von {} serialisieren: {}", m.name,
                      state.error().text()));

  const std::string table = snapshotsTable(m);
  std::vector<std::string> cols = {"aggregate_id", "aggregate_seq", "taken_at", "state"};
  if (m.tenanted()) cols.push_back("tenant_id");
  // Storing the same version twice, as after a repeated run, refreshes the row instead of failing
  // on the key.
  const std::string upsert = insertSQL(table, cols) +
                             " ON CONFLICT (\"aggregate_id\", \"aggregate_seq\")\n"
                             "DO UPDATE SET taken_at = excluded.taken_at, state = excluded.state";
  // Keeps the highest versions: with 2 to keep, snapshots at 10, 20 and 30 lose the one at 10. At
  // least one is kept even if the option is zero or negative. Keeping just one leaves maybeArchive
  // without a bound for the aggregate.
  const std::string prune = fmt::format(
      "DELETE FROM {0} WHERE aggregate_id = ? AND aggregate_seq NOT IN\n"
      "(SELECT aggregate_seq FROM {0} WHERE aggregate_id = ? ORDER BY aggregate_seq DESC LIMIT "
      "{1})",
      quoteIdent(table), std::max(1, m.opts.snapshotKeepLast));
  const std::string idStr(idText);
  // Both statements commit together, so old snapshots go only if the new one is in place.
  return db.Tx(ctx, [&](Tx& tx) -> Status {
    // Bound in the order of cols, with the tenant last.
    Args args = {idStr, version, db.clock().now().storedText(), toBytes(*state)};
    if (m.tenanted()) args.emplace_back(tenant.String());
    if (auto r = tx.q().exec(ctx, upsert, args); !r) return fail(r.error());
    // The id is needed twice, once for the delete and once for the subquery that lists what to
    // keep.
    if (auto r = tx.q().exec(ctx, prune, {idStr, idStr}); !r) return fail(r.error());
    return {};
  });
}

// Events after the second-newest snapshot stay live, so either of the two newest snapshots can
// still be continued from the live table.
Status maybeArchive(DB& db, const Context& ctx, const Model& m) {
  if (m.opts.snapshotDisabled) return {};
  auto bounds = readBounds(db, ctx, m);
  if (!bounds) return fail(bounds.error());
  if (bounds->empty()) return {};
  auto cps = projectionCheckpoints(db, ctx, m);
  if (!cps) return fail(cps.error());

  const std::string events = quoteIdent(esEventsTable(m));
  const std::string cols = esEventSelect(m);
  // The newest live event decides whose checkpoint applies to the aggregate.
  const std::string geoOf = fmt::format(
      "SELECT geo FROM {} WHERE aggregate_id = ? ORDER BY aggregate_seq DESC LIMIT 1", events);
  // The same column list on both sides keeps the copy independent of the tables' column order. An
  // event that is already archived is skipped.
  const std::string copy = fmt::format(
      "INSERT INTO {} ({}) SELECT {} FROM {}\n"
      "WHERE aggregate_id = ? AND aggregate_seq <= ? AND seq <= ? ON CONFLICT DO NOTHING",
      quoteIdent(esEventsTable(m) + "_archive"), cols, cols, events);
  // Condition and arguments are those of the copy and must stay so, or events could be deleted
  // that were not copied. With a bound of 20 and a checkpoint of 500, event 18 stays live if its
  // seq is 510.
  const std::string remove = fmt::format(
      "DELETE FROM {} WHERE aggregate_id = ? AND aggregate_seq <= ? AND seq <= ?", events);

  for (const auto& b : *bounds) {
    auto row = readQ(db).queryRow(ctx, geoOf, {b.id});
    if (!row) {
      if (is(row.error(), ErrNoRows)) continue;  // nothing live left
      return fail(row.error());
    }
    std::string geo;
    if (auto st = detail::decodeTextValue((*row)[0], "geo", geo); !st) return st;
    auto cp = cps->find(geo);
    // Without a checkpoint, or with one at 0, the projection has not passed any event of this geo,
    // so nothing may leave.
    if (cp == cps->end() || cp->second == 0) continue;
    // One transaction per aggregate, copy first and delete second. If one fails, its events stay
    // live, the aggregates before it stay archived and the run ends.
    auto st = db.Tx(ctx, [&](Tx& tx) -> Status {
      const Args args = {b.id, b.seq, cp->second};
      if (auto r = tx.q().exec(ctx, copy, args); !r) return fail(r.error());
      if (auto r = tx.q().exec(ctx, remove, args); !r) return fail(r.error());
      return {};
    });
    if (!st)
      return fail(
          wrapf(st.error(), "orm: Archivierung {} ({}): {}", m.name, b.id, st.error().text()));
  }
  return {};
}

}  // namespace orm
