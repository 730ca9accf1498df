#pragma once
// The event store's write and read side for event-sourced records: New, Append, Load, History.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "orm/es/cloudevent.h"
#include "orm/es/state.h"
#include "orm/es/watch.h"
#include "orm/model/aggregate_access.h"
#include "orm/sql/db.h"

namespace orm {

// The geo-wide sequence reached by an Append, per geo written.
struct Position {
  std::map<std::string, int64_t> seqs;
};

// One payload handed to Append: its record descriptor and an owned copy.
struct StagedPayload {
  const RecordInfo* info;
  std::shared_ptr<const void> value;
};

template <class P>
StagedPayload payloadOf(const P& p) {
  static_assert(OrmRecord<P>, "an event payload declares its members with ORM_FIELDS");
  return StagedPayload{&P::ormRecord(), std::make_shared<const P>(p)};
}

// Wires a record's aggregate to handle h, model m and id; version and update time stay.
void wireAggregate(const Model& m, void* rec, Handle& h, const ID& id);
// The tenant of an event operation: zero for a tenant-free model, else the context's.
Result<ID> esTenant(const Context& ctx, const Model& m);

Result<Position> appendEvents(Aggregate& a, const Context& ctx,
                              std::vector<StagedPayload> payloads);

// Folds the newest snapshot (unless asOf is given) and the events after it into the wired
// record of a. upto > 0 bounds the aggregate_seq; asOf bounds the event time.
Status foldInto(DB& db, const Context& ctx, Queryer& q, const Model& m, Aggregate& a, int64_t upto,
                const std::optional<Time>& asOf, const ID& tenant);

// Rows of a statement that selects esEventSelect's columns.
Result<std::vector<EventRow>> fetchEventRows(const Context& ctx, Queryer& q, const Model& m,
                                             std::string_view sql, const Args& args);

// The snapshot state of a record and its inverse.
Result<std::string> marshalSnapshot(const RecordInfo& info, const void* rec);
Status restoreSnapshot(const RecordInfo& info, void* rec, std::string_view state);

// The settings of one Load, changed by its load options in order.
struct LoadOpts {
  bool wait = false;
  Position pos;
  Duration timeout{0};
};
using LoadOption = std::function<void(LoadOpts&)>;
// Load first waits until the model's projection has reached pos (what Append returned), for at
// most timeout; past it Load fails with ErrWaitTimeout.
LoadOption WaitFor(Position pos, Duration timeout);

Status loadInto(const Context& ctx, Handle& h, const Model& m, void* rec, const ID& id,
                const LoadOpts& opts = {});
Status historyOf(const Aggregate& a, const Context& ctx,
                 const std::function<bool(const CloudEvent&)>& fn);

namespace detail {
template <class T>
const Model* esModel(DB& db) {
  const Model* m = db.registry().find(typeid(T));
  return m && m->kind == ModelKind::EventSourced ? m : nullptr;
}
}  // namespace detail

// Subscribes to the events appended to model T from now on (capacity events are kept).
template <class T>
std::shared_ptr<Watcher> Watch(DB& db, std::size_t capacity) {
  auto w = std::make_shared<Watcher>(detail::esModel<T>(db), capacity);
  esState(db).watchers.add(w);
  return w;
}
inline void Unwatch(DB& db, const std::shared_ptr<Watcher>& w) { esState(db).watchers.remove(w); }

// A new aggregate of T, wired to h with a new ID and version 0 when T is a registered
// event-sourced model; nothing is stored until the first Append.
template <class T>
std::unique_ptr<T> New(Handle& h) {
  auto rec = std::make_unique<T>();
  if (const Model* m = detail::esModel<T>(h.db())) wireAggregate(*m, rec.get(), h, NewID());
  return rec;
}

// Appends events (payload records) to the aggregate a, in one transaction.
template <class... P>
Result<Position> Append(Aggregate& a, const Context& ctx, const P&... payloads) {
  return appendEvents(a, ctx, {payloadOf(payloads)...});
}

// Rebuilds the aggregate id of T from its newest snapshot and the live events after it, after
// applying the load options in order (WaitFor).
template <class T, class... O>
requires(std::is_convertible_v<const O&, LoadOption>&&...) Result<std::unique_ptr<T>> Load(
    const Context& ctx, Handle& h, const ID& id, const O&... options) {
  const Model* m = detail::esModel<T>(h.db());
  if (!m) return failf("orm: Load[{}]: kein registriertes EventSourced-Model", typeText<T>());
  LoadOpts opts;
  (LoadOption(options)(opts), ...);
  auto rec = std::make_unique<T>();
  if (auto st = loadInto(ctx, h, *m, rec.get(), id, opts); !st) return fail(st.error());
  return rec;
}

// Every stored event of the aggregate, live and archived, in order, read 500 at a time. fn
// returns false to stop early; an error ends the walk and is returned.
inline Status History(const Aggregate& a, const Context& ctx,
                      const std::function<bool(const CloudEvent&)>& fn) {
  return historyOf(a, ctx, fn);
}

}  // namespace orm
