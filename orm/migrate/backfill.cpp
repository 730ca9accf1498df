/*
 * Compiles the migration steps of a range of versions, then copies old rows and runs scripts under
 * a progress row for each step. The compiled replaces are handed to the drain and get their
 * triggers, so that changes made to an old table during the copy are queued. A step whose progress
 * reads "done" returns at once, which lets an interrupted migration call everything again.
 */
#include "orm/migrate/backfill.h"

#include "orm/base/text.h"
#include "orm/base/typename.h"
#include "orm/sql/db.h"

namespace orm {

// Both ends are included, and a version without registered steps still gets an empty entry. If
// from is above to, the result is empty.
Result<std::vector<VersionSteps>> compileSteps(DB& db, int from, int to) {
  std::vector<VersionSteps> out;
  for (int v = from; v <= to; ++v) {
    VersionSteps vs{v, {}, {}};
    const auto& migrations = workerState(db).migrations;
    if (auto it = migrations.find(v); it != migrations.end()) {
      for (const auto& step : it->second) {
        if (auto script = std::dynamic_pointer_cast<const BatchScriptStep>(step)) {
          vs.scripts.push_back(std::move(script));
        } else if (auto replace = std::dynamic_pointer_cast<const ReplaceStep>(step)) {
          auto compiled = compileReplace(db.registry(), std::move(replace));
          if (!compiled) return fail(compiled.error());
          vs.replaces.push_back(std::move(*compiled));
        } else {
          const MigrationStep& s = *step;
          return failf("orm: unbekannter Migrationsschritt {}",
                       detail::qualifiedTypeName(typeid(s), "MigrationStep"));
        }
      }
    }
    out.push_back(std::move(vs));
  }
  return out;
}

// Fills a new map completely before storing it, so a reader never meets a half-built set. If two
// versions replace the same old table, the later one wins.
void setActiveReplaces(DB& db, const std::vector<VersionSteps>& steps) {
  auto active = std::make_shared<ActiveReplaces>();
  for (const auto& vs : steps)
    for (const auto& r : vs.replaces) active->byTable[r->oldM->table] = r;
  workerState(db).activeReplace.store(std::move(active));
}

Status createDualWriteTriggers(DB& db, const Context& ctx, const CompiledReplace& r) {
  // One transaction: on PostgreSQL the trigger is dropped and created again, and a change of the
  // old table between the two would never be queued.
  auto st = db.Tx(ctx, [&](Tx& tx) -> Status {
    for (const auto& stmt : db.dialect().dualWriteTriggerSQL(r.oldM->table, r.oldM->pkColumn()))
      if (auto done = tx.q().exec(ctx, stmt); !done) return fail(done.error());
    return {};
  });
  if (!st)
    return fail(
        wrapf(st.error(), "orm: Dual-Write-Trigger auf {}: {}", r.oldM->table, st.error().text()));
  return {};
}

Status backfillReplace(DB& db, const Context& ctx, int version, const CompiledReplace& r,
                       int batchSize, int rowsPerSecond) {
  auto progress = readProgress(db, ctx, db.q(), version, r.name);
  if (!progress) return fail(progress.error());
  if (progress->state == "done") return {};
  int64_t rowsDone = progress->rowsDone;
  std::string lastKey = progress->lastKey;
  // Strictly greater, so the last copied row is not read again. The first page has no key yet and
  // runs without this clause and its argument.
  const std::string after = fmt::format("WHERE {} > ?", quoteIdent(r.oldM->pkColumn()));
  while (true) {
    const auto start = std::chrono::steady_clock::now();
    // Keeps a failed read apart, so it is returned as it is and not wrapped as a backfill error.
    std::optional<Error> readErr;
    std::size_t n = 0;
    std::string pageLast;
    auto st = db.Tx(ctx, [&](Tx& tx) -> Status {
      Args args;
      if (!lastKey.empty()) args.emplace_back(lastKey);
      auto rows = queryOldRows(db, ctx, tx.q(), r, lastKey.empty() ? std::string_view{} : after,
                               batchSize, args, db.dialect().forUpdate());
      if (!rows) {
        readErr = rows.error();
        return fail(rows.error());
      }
      n = rows->size();
      if (n == 0) return {};
      for (const auto& o : *rows)
        if (auto done = transformAndUpsert(db, ctx, tx.q(), r, o.ptr.get(), o.pk, o.tenant, o.geo);
            !done)
          return done;
      pageLast = rows->back().pk;
      return writeProgress(db, ctx, tx.q(), version, r.name, rowsDone + static_cast<int64_t>(n),
                           pageLast, "running");
    });
    if (readErr) return fail(*readErr);
    if (!st) return fail(wrapf(st.error(), "orm: Backfill {}: {}", r.name, st.error().text()));
    // Only an empty page ends the loop: 2500 rows in batches of 1000 give pages of 1000, 1000, 500
    // and 0.
    if (n == 0) break;
    // Moves on only after the commit, so these values match the stored progress row.
    rowsDone += static_cast<int64_t>(n);
    lastKey = std::move(pageLast);
    if (!throttleBatch(ctx, rowsPerSecond, n, start)) return fail(*ctx.err());
  }
  return writeProgress(db, ctx, db.q(), version, r.name, rowsDone, lastKey, "done");
}

// A script that ended before "done" is called again from its beginning; skipping finished work is
// up to the script, through its own progress.
Status runBatchScript(DB& db, const Context& ctx, int version, const BatchScriptStep& s) {
  const std::string step = "script:" + s.name;
  auto progress = readProgress(db, ctx, db.q(), version, step);
  if (!progress) return fail(progress.error());
  if (progress->state == "done") return {};
  Batch batch(db, version, step);
  if (auto st = s.fn(ctx, batch); !st)
    return fail(wrapf(st.error(), "orm: BatchScript {}: {}", quote(s.name), st.error().text()));
  // The script may have stored progress of its own; it is kept.
  auto own = readProgress(db, ctx, db.q(), version, step);
  if (!own) return fail(own.error());
  return writeProgress(db, ctx, db.q(), version, step, own->rowsDone, own->lastKey, "done");
}

// With rps 500, a page of 1000 rows should take 2 s: after 0.5 s the wait is 1.5 s, after 3 s it
// is zero.
std::chrono::nanoseconds throttleDelay(int rps, std::size_t n, std::chrono::nanoseconds elapsed) {
  if (rps < 1) return {};
  const auto want = std::chrono::nanoseconds(
      static_cast<int64_t>(static_cast<double>(n) / static_cast<double>(rps) * 1e9));
  return elapsed < want ? want - elapsed : std::chrono::nanoseconds{};
}

bool throttleBatch(const Context& ctx, int rps, std::size_t n,
                   std::chrono::steady_clock::time_point start) {
  const auto wait = throttleDelay(rps, n, std::chrono::steady_clock::now() - start);
  return wait <= std::chrono::nanoseconds{} || ctx.sleepFor(wait);
}

}  // namespace orm
