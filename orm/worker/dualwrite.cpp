/*
 * Carries queued changes of replaced tables over to their new tables. A pass walks
 * tsrn_dualwrite_queue in id order, page by page, hands each change of an actively replaced table
 * to applyQueued and then deletes its queue row. It ends when a page comes back empty, the
 * deadline is reached, the context ends or a step fails.
 */
#include "orm/worker/dualwrite.h"

#include "orm/worker/replace.h"

namespace orm {

namespace {

constexpr int kDrainPage = 200;

struct QRow {
  int64_t id = 0;
  std::string tbl, pk, op;
};

}  // namespace

Status drainDualWrite(DB& db, const Context& ctx, std::chrono::steady_clock::time_point until) {
  const auto active = workerState(db).activeReplace.load();
  if (!active || active->byTable.empty()) return {};
  // Pages follow the queue by id, so rows left queued (tables without an active replace) never
  // hide the changes behind them.
  int64_t after = 0;
  std::vector<QRow> page;
  while (true) {
    if (auto st = ctx.check(); !st) return st;
    page.clear();
    {
      // The block ends the result set before the page is applied, so no read is open while
      // applyQueued and the DELETE run.
      auto rows = db.q().query(
          ctx,
          fmt::format(
              "SELECT id, tbl, pk, op FROM tsrn_dualwrite_queue WHERE id > ? ORDER BY id LIMIT {}",
              kDrainPage),
          {after});
      if (!rows) return fail(rows.error());
      while (rows->next()) {
        QRow q;
        const auto& r = rows->row();
        Status st = detail::decodeIntValue(r[0], "id", q.id);
        if (st) st = detail::decodeTextValue(r[1], "tbl", q.tbl);
        if (st) st = detail::decodeTextValue(r[2], "pk", q.pk);
        if (st) st = detail::decodeTextValue(r[3], "op", q.op);
        if (!st) return st;
        page.push_back(std::move(q));
      }
      if (!rows->err()) return fail(rows->err().error());
    }
    if (page.empty()) return {};
    for (const auto& q : page) {
      if (std::chrono::steady_clock::now() >= until) return {};
      // Moved before the table check, so skipped rows also count as passed and the next page
      // starts behind them.
      after = q.id;
      auto it = active->byTable.find(q.tbl);
      if (it == active->byTable.end()) continue;
      if (auto st = applyQueued(db, ctx, *it->second, q.pk, q.op); !st) return st;
      // Deleting comes after applying: if either fails, the row stays queued and a later pass
      // takes it up again.
      auto gone = db.q().exec(ctx, "DELETE FROM tsrn_dualwrite_queue WHERE id = ?", {q.id});
      if (!gone) return fail(gone.error());
    }
  }
}

}  // namespace orm
