/*
 * Delivers stored events to registered callbacks, with one checkpoint per reactor and geo.
 * processReactor reads pages of events after the checkpoint and hands each event to offer, which
 * runs the callback and moves the checkpoint in one transaction; after a failed callback the next
 * pass therefore starts at the same event. The list of reactors is shared state guarded by
 * reactorMu.
 */
#include "orm/worker/reactor.h"

#include "orm/es/aggregate.h"
#include "orm/es/eventtypes.h"
#include "orm/worker/projection.h"
#include "orm/worker/reactor_glob.h"
#include "orm/worker/worker_state.h"

namespace orm {

namespace {

constexpr int kReactorPage = 500;

// Offers one event and records the reactor's progress past it, in one transaction.
Status offer(DB& db, const Context& ctx, const Model& m, const Reactor& r,
             const std::string& consumer, const std::string& geo, EventRow row) {
  // Read before row is moved from.
  const int64_t seq = row.seq;
  const CloudEvent ev = cloudEvent(db, m, std::move(row));
  auto parsed = parseType(m.es->prefix, ev.Type);
  const bool matches = parsed && globMatch(r.pattern, parsed->name);
  return db.Tx(ctx, [&](Tx& tx) -> Status {
    if (matches)
      if (auto st = r.fn(ctx, ev, tx); !st) return st;
    // Events that do not match move the checkpoint too; otherwise processReactor would fetch the
    // same page again without end.
    return setCheckpoint(ctx, tx.q(), consumer, geo, seq);
  });
}

}  // namespace

void addReactor(DB& db, Reactor r) {
  auto bg = backgroundOf(db);
  std::lock_guard lk(bg->reactorMu);
  bg->reactors.push_back(std::make_shared<const Reactor>(std::move(r)));
}

std::vector<std::shared_ptr<const Reactor>> reactorsOf(DB& db) {
  auto bg = backgroundOf(db);
  std::lock_guard lk(bg->reactorMu);
  // Returns a copy, so callers iterate without the lock while the shared pointers keep the
  // reactors alive.
  return bg->reactors;
}

Status processReactor(DB& db, const Context& ctx, const Reactor& r,
                      const std::function<bool()>& leaseLeft) {
  const Model* m = db.registry().find(r.typ);
  if (!m || m->kind != ModelKind::EventSourced || !m->es || m->es->prefix.empty()) return {};
  const std::string consumer = "view:" + r.name;
  auto geos = eventGeos(db, ctx, *m);
  if (!geos) return fail(geos.error());
  const std::string sql =
      fmt::format("SELECT {} FROM {} WHERE geo = ? AND seq > ? ORDER BY seq LIMIT {}",
                  esEventSelect(*m), esEventsFrom(*m, true), kReactorPage);
  for (const auto& geo : *geos) {
    while (true) {
      if (!leaseLeft()) return {};
      // Read again for every page, since offer has moved it: 1200 events come as 500, 500 and 200,
      // then an empty page ends the geo.
      auto cp = getCheckpoint(ctx, readQ(db), consumer, geo);
      if (!cp) return fail(cp.error());
      auto page = fetchEventRows(ctx, readQ(db), *m, sql, {geo, *cp});
      if (!page) return fail(page.error());
      if (page->empty()) break;
      for (auto& row : *page) {
        if (!leaseLeft()) return {};
        if (auto st = offer(db, ctx, *m, r, consumer, geo, std::move(row)); !st) return st;
      }
    }
  }
  return {};
}

}  // namespace orm
