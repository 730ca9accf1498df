/*
 * Event-sourced aggregates are written, rebuilt and listed here. An append serialises its payloads
 * first, then inserts them in one transaction body that also applies them to the record, and only
 * afterwards moves the version and tells watchers. A load wires the record to its runtime and
 * folds the newest snapshot plus the later events into it. The aggregate's version ties the two
 * together: a fold sets it, and the next append hands it to the database as the expected top.
 * Tenant conditions are added to the reads of tenanted models.
 */
#include "orm/es/aggregate.h"

#include "orm/base/clock.h"
#include "orm/base/text.h"
#include "orm/crud/repo_core.h"
#include "orm/es/checkpoint.h"
#include "orm/es/eventtypes.h"
#include "orm/es/upcast.h"
#include "orm/model/json.h"
#include "orm/sql/geo.h"

namespace orm {

namespace {

// Counts the first try too, and applies only where the append opens its own transaction.
constexpr int kAppendAttempts = 6;
// A page shorter than this ends a history, so the SQL limit and that test must use the same
// number.
constexpr int kHistoryPage = 500;

const Error ErrNotWired{"orm: Aggregat nicht initialisiert — mit orm.New oder orm.Load erzeugen"};

// An event made ready before the transaction starts. A retry therefore writes the same text under
// the same event ID, and watchers get that ID as well.
struct Staged {
  const CompiledEvent* decl;
  StagedPayload payload;
  std::string data;
  std::string eventID;
};

bool containsText(const Error& e, std::string_view needle) {
  return e.text().find(needle) != std::string::npos;
}

// The key a unique violation hit, by the database's structured details where it gives them.
UniqueKey violatedKey(const Dialect& d, const Error& e) {
  const DbErrorInfo* info = dbErrorInfo(e);
  // Unknown covers errors that are no unique violation as well as missing details; the callers
  // then go by the message.
  if (!info || info->kind != DbErrorKind::Unique) return UniqueKey::Unknown;
  return d.uniqueKeyOf(*info);
}

// A unique violation of the events table's primary key: a concurrent append to the same
// aggregate won. Without structured details the message decides.
bool isVersionCollision(const Dialect& d, const Error& e, const std::string& table) {
  switch (violatedKey(d, e)) {
    case UniqueKey::PrimaryKey:
      return true;
    case UniqueKey::Other:
      return false;
    case UniqueKey::Unknown:
      break;
  }
  // Matches either a primary key constraint name or a column qualified by its table, as databases
  // differ in which of the two they report.
  return containsText(e, table + "_pkey") || containsText(e, table + ".aggregate_id");
}

// A unique violation of the (geo, seq) index: another aggregate took the same geo-wide seq.
bool isSeqCollision(const Dialect& d, const Error& e, const std::string& table) {
  switch (violatedKey(d, e)) {
    case UniqueKey::PrimaryKey:
      return false;
    case UniqueKey::Other:
      return true;
    case UniqueKey::Unknown:
      break;
  }
  return containsText(e, "ux_" + table + "_geo_seq") || containsText(e, table + ".geo");
}

// A seq collision passes through unchanged, so a caller can tell lost retries from a stale
// version.
Error classifyAppendErr(const Dialect& d, const Error& e, const std::string& table) {
  return isVersionCollision(d, e, table) ? ErrVersionConflict : e;
}

int64_t asInt(const Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  return 0;
}

// Moves a string out of v, so a cell can be read this way only once.
std::string asText(Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
  if (auto* b = std::get_if<Bytes>(&v)) return toString(*b);
  return {};
}

// The tenant and upper-bound conditions shared by the snapshot and the event read of a fold.
void narrowFold(std::string& sql, Args& args, const Model& m, const ID& tenant, int64_t upto) {
  // Placeholders and arguments are added in the same order. The statement must already have its
  // WHERE clause, and ORDER BY may only follow afterwards. An upto below 1 means no upper bound.
  if (m.tenanted()) {
    sql += " AND tenant_id = ?";
    args.push_back(tenant.String());
  }
  if (upto >= 1) {
    sql += " AND aggregate_seq <= ?";
    args.push_back(upto);
  }
}

Status applyEvent(const Model& m, void* self, Event ev) {
  if (auto st = m.declType->apply(self, ev); !st)
    return fail(wrapf(st.error(), "orm: {}.Apply: {}", m.name, st.error().text()));
  return {};
}

}  // namespace

// The aggregate keeps rec as its own address, so the record must stay where it is from here on.
// The version is left as it was.
void wireAggregate(const Model& m, void* rec, Handle& h, const ID& id) {
  Aggregate& a = *m.declType->aggregateOf(rec);
  AggregateAccess::setID(a, id);
  AggregateAccess::setRuntime(a, esRuntime(h, m));
  AggregateAccess::setSelf(a, rec);
}

// A model without tenants gives the zero ID and does not look at ctx; a tenanted one fails when
// ctx carries no tenant.
Result<ID> esTenant(const Context& ctx, const Model& m) {
  if (!m.tenanted()) return ID{};
  auto t = tenantFrom(ctx);
  if (!t) return fail(ErrNoTenant);
  return *t;
}

// Needs a wired aggregate and at least one payload. Whatever can fail without writing (tenant,
// geo, serialising, type lookup) comes before the lock is taken, which keeps the locked time
// short.
Result<Position> appendEvents(Aggregate& a, const Context& ctx,
                              std::vector<StagedPayload> payloads) {
  const auto& rt = AggregateAccess::runtime(a);
  if (!rt) return fail(ErrNotWired);
  if (payloads.empty()) return failf("orm: Append ohne Events");
  Handle& h = rt->handle();
  const Model& m = *rt->m;
  DB& db = h.db();
  auto dict = typeDict(db);
  if (!dict) return fail(dict.error());

  auto tenant = esTenant(ctx, m);
  if (!tenant) return fail(tenant.error());
  if (m.tenanted())
    if (auto st = db.tenants().verify(ctx, h.q(), *tenant); !st) return fail(st.error());
  auto geo = dataGeo(db, ctx);
  if (!geo) return fail(geo.error());

  std::vector<Staged> staged;
  staged.reserve(payloads.size());
  {
    JsonTimesInUTC utc;  // stored payload times are UTC like every stored time
    for (auto& p : payloads) {
      auto it = m.es->byType.find(p.info->type);
      if (it == m.es->byType.end())
        return failf("orm: {}: Event-Typ {} ist nicht deklariert", m.name, p.info->qualified);
      const CompiledEvent* decl = &m.es->decls[it->second];
      std::string data;
      try {
        data = jsonDump(detail::recordToJson(p.value.get(), *p.info));
      } catch (const std::exception& e) {
        Error cause(e.what());
        return fail(wrapf(cause, "orm: Event {} serialisieren: {}", decl->name, cause.text()));
      }
      staged.push_back(Staged{decl, std::move(p), std::move(data), NewID().String()});
    }
  }

  // Ids are looked up by prefix, name and version together, and are kept in the order of staged,
  // since the insert pairs them by index.
  std::vector<int64_t> typeIDs;
  typeIDs.reserve(staged.size());
  for (const Staged& s : staged) {
    std::string full = fullTypeName(m.es->prefix, s.decl->name, s.decl->version);
    auto typeID = (*dict)->idOf(full);
    if (!typeID) return failf("orm: Event-Typ {} fehlt im Wörterbuch", quote(full));
    typeIDs.push_back(*typeID);
  }

  const std::string table = esEventsTable(m);
  // One time for the whole batch: the stored rows, the applied events, the record's update time
  // and the published events share it.
  const Time now = db.clock().now();
  const std::string occurred = now.storedText();
  const std::string aggID = a.AggregateID().String();
  const int64_t n = static_cast<int64_t>(staged.size());
  std::string eventGeo;
  int64_t lastSeq = 0;

  const Dialect& dial = db.dialect();
  // May run several times, each in a new transaction, so it builds its arguments afresh. The lock
  // has to come before the statement that reads the top.
  auto body = [&](Queryer& q) -> Status {
    if (auto st = dial.lockForAppend(ctx, q, table); !st) return st;
    // Three leading arguments, then six for each event, or seven with a tenant: two events of a
    // tenanted model make 3 + 2 * 7 = 17. The order must match the placeholders of the append SQL.
    Args args = {aggID, *geo, a.Version()};
    args.reserve(3 + static_cast<std::size_t>(n) * (m.tenanted() ? 7 : 6));
    for (int64_t i = 0; i < n; ++i) {
      const Staged& s = staged[static_cast<size_t>(i)];
      args.push_back(aggID);
      // An aggregate at version 4 that appends three events numbers them 5, 6 and 7.
      args.emplace_back(std::in_place_type<int64_t>, a.Version() + i + 1);
      args.push_back(s.eventID);
      args.push_back(occurred);
      args.emplace_back(std::in_place_type<int64_t>, typeIDs[static_cast<size_t>(i)]);
      args.push_back(s.data);
      if (m.tenanted()) args.push_back(tenant->String());
    }
    // One statement reads the top and the geo's highest seq and inserts, so an append costs
    // one round trip after the lock.
    auto rows =
        q.query(ctx, n == 1 ? m.es->sqlAppend : esAppendSQL(m, static_cast<size_t>(n)), args);
    if (!rows) return fail(rows.error());
    int64_t inserted = 0, maxSeq = 0;
    while (rows->next()) {
      std::vector<Value> row = rows->take();
      ++inserted;
      // The highest value is taken so that the order of the returned rows does not matter.
      maxSeq = std::max(maxSeq, asInt(row[0]));
      eventGeo = asText(row[1]);
    }
    // Checked before the counts, because a read that broke off would otherwise look like a version
    // conflict or a partial insert.
    if (!rows->err()) return fail(rows->err().error());
    // No row means that the expected version was not the top: another append came first.
    if (inserted == 0) return fail(ErrVersionConflict);
    if (inserted != n) return failf("orm: Append: {} von {} Events geschrieben", inserted, n);
    lastSeq = maxSeq;
    void* self = AggregateAccess::self(a);
    // Applied inside the transaction body, so an event that the model refuses fails the
    // transaction together with its insert. The version still has its old value here, which gives
    // the events the same numbers as their rows.
    for (int64_t j = 0; j < n; ++j) {
      const Staged& s = staged[static_cast<size_t>(j)];
      Event ev{s.decl->name,        s.decl->version, now,
               a.Version() + j + 1, s.payload.value, s.payload.info->type};
      if (auto st = applyEvent(m, self, std::move(ev)); !st) return st;
    }
    return {};
  };

  Status result;
  // No retry in a caller's transaction: a new attempt would need a new transaction, and this one
  // may hold other work of the caller.
  if (h.inTx()) {
    result = body(h.q());
    if (!result) return fail(classifyAppendErr(dial, result.error(), table));
  } else {
    for (int attempt = 1; attempt <= kAppendAttempts; ++attempt) {
      result = db.Tx(ctx, [&](Tx& tx) { return body(tx.q()); });
      // Only a seq collision is worth another try, as the next attempt reads the new highest seq.
      // After a version collision the expected version would be just as stale again.
      if (result || !isSeqCollision(dial, result.error(), table)) break;
    }
    if (!result) return fail(classifyAppendErr(dial, result.error(), table));
  }

  // Kept because the published events are numbered from the version before the append.
  const int64_t oldVersion = a.Version();
  AggregateAccess::setVersion(a, oldVersion + n);
  AggregateAccess::setUpdatedAt(a, now);
  const WatcherSet& watchers = esState(db).watchers;
  // Asked on each turn, so no event is built when nobody watches the model.
  for (int64_t j = 0; j < n && watchers.has(&m); ++j) {
    const Staged& s = staged[static_cast<size_t>(j)];
    CloudEvent ev;
    ev.ID = s.eventID;
    ev.Source = "/orm/" + m.table;
    ev.Type = fullTypeName(m.es->prefix, s.decl->name, s.decl->version);
    ev.Subject = aggID;
    ev.Time = now;
    ev.Data = s.data;
    ev.Tenant = *tenant;
    ev.Geo = eventGeo;
    // The batch holds consecutive seqs ending at lastSeq: with lastSeq 42 and three events they
    // are 40, 41 and 42.
    ev.Sequence = lastSeq - n + 1 + j;
    ev.AggregateSeq = oldVersion + j + 1;
    watchers.publish(&m, ev);
  }
  db.wake().signal();
  Position pos;
  pos.seqs[eventGeo] = lastSeq;
  return pos;
}

// Holds the complete result in memory, and an error midway returns none of the rows read so far.
// The statement must select the columns that scanEventRow expects.
Result<std::vector<EventRow>> fetchEventRows(const Context& ctx, Queryer& q, const Model& m,
                                             std::string_view sql, const Args& args) {
  auto rows = q.query(ctx, sql, args);
  if (!rows) return fail(rows.error());
  std::vector<EventRow> out;
  while (rows->next()) {
    std::vector<Value> row = rows->take();
    EventRow ev;
    if (auto st = scanEventRow(m, row, ev); !st) return fail(st.error());
    out.push_back(std::move(ev));
  }
  if (!rows->err()) return fail(rows->err().error());
  return out;
}

// A model's own marshaller takes precedence and runs without the UTC setting, which covers only
// the default JSON form.
Result<std::string> marshalSnapshot(const RecordInfo& info, const void* rec) {
  if (info.snapshotMarshal) return info.snapshotMarshal(rec);
  JsonTimesInUTC utc;
  try {
    return jsonDump(detail::recordToJson(rec, info));
  } catch (const std::exception& e) {
    return failf("json: {}", e.what());
  }
}

Status restoreSnapshot(const RecordInfo& info, void* rec, std::string_view state) {
  if (info.snapshotUnmarshal) return info.snapshotUnmarshal(rec, state);
  auto j = jsonParse(state);
  if (!j) return fail(j.error());
  // Valid JSON that is not an object, such as null or a list, is refused before any field is
  // touched.
  if (!j->is_object()) return fail(jsonTypeError(*j, info.qualified));
  return detail::recordFromJson(*j, rec, info);
}

// Expects a wired aggregate in its initial state. Finding no events is not an error here: the
// version then stays at the snapshot's, or at 0, and the caller decides what that means.
Status foldInto(DB& db, const Context& ctx, Queryer& q, const Model& m, Aggregate& a, int64_t upto,
                const std::optional<Time>& asOf, const ID& tenant) {
  auto dict = typeDict(db);
  if (!dict) return fail(dict.error());
  void* self = AggregateAccess::self(a);
  const std::string idText = a.AggregateID().String();

  // The snapshot is read without a time, so it could already contain events later than asOf; such
  // a fold starts from the first event instead.
  if (!asOf && !m.opts.snapshotDisabled) {
    std::string sql = fmt::format("SELECT aggregate_seq, state FROM {} WHERE aggregate_id = ?",
                                  quoteIdent(m.table + "_snapshots"));
    Args args = {idText};
    narrowFold(sql, args, m, tenant, upto);
    sql += " ORDER BY aggregate_seq DESC LIMIT 1";
    auto row = q.queryRow(ctx, sql, args);
    if (row) {
      std::string state = asText(row->values[1]);
      if (auto st = restoreSnapshot(*m.declType, self, state); !st)
        return fail(wrapf(st.error(), "orm: Snapshot von {} laden: {}", m.name, st.error().text()));
      AggregateAccess::setVersion(a, asInt((*row)[0]));
    } else if (!is(row.error(), ErrNoRows)) {
      return fail(row.error());
    }
  }

  // The worker may write a newer snapshot and archive the events up to it between the two reads.
  // Archiving only removes a prefix, so the live events then no longer start right after the
  // snapshot read here, or there are none; the events after it are then read from both tables.
  const int64_t from = a.Version();
  // A bounded fold may need events that were archived long ago, so it reads both tables at once.
  bool withArchive = asOf.has_value() || upto >= 1;
  // Runs at most twice, since the pass that includes the archive returns.
  while (true) {
    std::string sql = fmt::format(
        "SELECT aggregate_seq, occurred_at, type_id, data FROM {} WHERE aggregate_id = ? AND "
        "aggregate_seq > ?",
        esEventsFrom(m, withArchive));
    Args args = {idText, from};
    narrowFold(sql, args, m, tenant, upto);
    sql += " ORDER BY aggregate_seq";
    auto rows = q.query(ctx, sql, args);
    if (!rows) return fail(rows.error());
    bool first = true;
    while (rows->next()) {
      std::vector<Value> row = rows->take();
      int64_t seq = asInt(row[0]);
      // With a snapshot at 40 and a first live event of 46, events 41 to 45 have been archived.
      // Leaving before anything is applied keeps first true, which leads to the second pass.
      if (first && seq != from + 1 && !withArchive) break;
      first = false;
      auto at = parseTime(asText(row[1]));
      if (!at) return fail(at.error());
      // Stops at the first later event in aggregate order, even if one after it carries an earlier
      // time.
      if (asOf && *at > *asOf) break;
      int64_t typeID = asInt(row[2]);
      const std::string* full = (*dict)->typeOf(typeID);
      // Skipping an unknown type would give a state with a gap, so the fold fails.
      if (!full) return failf("orm: unbekannte type_id {} in {}", typeID, esEventsTable(m));
      auto decoded = decodePayload(db, m, *full, asText(row[3]));
      if (!decoded) return fail(decoded.error());
      Event ev{decoded->decl->name, decoded->decl->version, at->utc(), seq,
               decoded->value,      decoded->type->type};
      if (auto st = applyEvent(m, self, std::move(ev)); !st) return st;
      AggregateAccess::setVersion(a, seq);
      AggregateAccess::setUpdatedAt(a, *at);
    }
    if (!rows->err()) return fail(rows->err().error());
    // A snapshot at 40 with nothing after it finds no live row, reads again with the archive,
    // finds nothing there either and returns at version 40.
    if (!first || withArchive) return {};
    withArchive = true;
  }
}

// The position is copied on each use, so one option can serve several loads.
LoadOption WaitFor(Position pos, Duration timeout) {
  return [pos = std::move(pos), timeout](LoadOpts& o) {
    o.wait = true;
    o.pos = pos;
    o.timeout = timeout;
  };
}

// The wait comes before the reads, so that they see the awaited position. Wiring must precede the
// fold, which takes the ID and the record's address from the aggregate.
Status loadInto(const Context& ctx, Handle& h, const Model& m, void* rec, const ID& id,
                const LoadOpts& opts) {
  auto tenant = esTenant(ctx, m);
  if (!tenant) return fail(tenant.error());
  if (opts.wait)
    if (auto st = waitForProjection(h.db(), ctx, m, opts.pos, opts.timeout); !st) return st;
  wireAggregate(m, rec, h, id);
  Aggregate& a = *m.declType->aggregateOf(rec);
  if (auto st = foldInto(h.db(), ctx, readQ(h), m, a, 0, std::nullopt, *tenant); !st) return st;
  // Version 0 means neither snapshot nor event was found. An ID that belongs to another tenant
  // ends here too, because the fold filters by tenant.
  if (a.Version() == 0) return fail(ErrNoRecord);
  return {};
}

// Calls fn in aggregate order, archived events included; returning false ends the walk without an
// error. Each page is read completely before fn sees its first event.
Status historyOf(const Aggregate& a, const Context& ctx,
                 const std::function<bool(const CloudEvent&)>& fn) {
  const auto& rt = AggregateAccess::runtime(a);
  if (!rt) return fail(ErrNotWired);
  const Model& m = *rt->m;
  auto tenant = esTenant(ctx, m);
  if (!tenant) return fail(tenant.error());
  std::string sql = fmt::format("SELECT {} FROM {} WHERE aggregate_id = ? AND aggregate_seq > ?",
                                esEventSelect(m), esEventsFrom(m, true));
  if (m.tenanted()) sql += " AND tenant_id = ?";
  sql += fmt::format(" ORDER BY aggregate_seq LIMIT {}", kHistoryPage);
  const std::string idText = a.AggregateID().String();
  DB& db = rt->handle().db();
  // Each page continues after the last number seen. For 1200 events the pages start after 0, 500
  // and 1000, and the third, with 200 rows, is the last; exactly 1000 events need a third, empty
  // read.
  int64_t after = 0;
  while (true) {
    Args args = {idText, after};
    if (m.tenanted()) args.push_back(tenant->String());
    auto page = fetchEventRows(ctx, readQ(rt->handle()), m, sql, args);
    if (!page) return fail(page.error());
    if (page->empty()) return {};
    const bool last = page->size() < static_cast<std::size_t>(kHistoryPage);
    for (auto& row : *page) {
      after = row.aggSeq;
      if (!fn(cloudEvent(db, m, std::move(row)))) return {};
    }
    if (last) return {};
  }
}

}  // namespace orm
