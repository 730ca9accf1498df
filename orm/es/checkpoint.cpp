/*
 * Stores how far each consumer has read the events of each geo and lets a caller wait for a
 * projection to catch up. The wait polls the stored checkpoints under the consumer name derived
 * from the model, so whoever advances a projection must write under that same name.
 */
#include "orm/es/checkpoint.h"

#include <chrono>

#include "orm/es/aggregate.h"
#include "orm/model/codec.h"
#include "orm/sql/db.h"

namespace orm {

namespace {
constexpr auto kWaitPoll = std::chrono::milliseconds(5);
}  // namespace

std::string projectionConsumer(const Model& m) { return "projection:" + m.table; }

Result<int64_t> getCheckpoint(const Context& ctx, Queryer& q, std::string_view consumer,
                              std::string_view geo) {
  auto row = q.queryRow(ctx, "SELECT seq FROM tsrn_checkpoints WHERE consumer = ? AND geo = ?",
                        {std::string(consumer), std::string(geo)});
  if (!row) {
    // A consumer without a row has processed nothing yet, which counts as 0 and not as an error.
    if (is(row.error(), ErrNoRows)) return int64_t{0};
    return fail(row.error());
  }
  int64_t seq = 0;
  if (auto st = detail::decodeIntValue((*row)[0], "seq", seq); !st) return fail(st.error());
  return seq;
}

Status setCheckpoint(const Context& ctx, Queryer& q, std::string_view consumer,
                     std::string_view geo, int64_t seq) {
  // A checkpoint can only rise: with 7 stored, writing 5 changes no row and still succeeds.
  auto r = q.exec(ctx,
                  "INSERT INTO tsrn_checkpoints (consumer, geo, seq) VALUES (?, ?, ?) "
                  "ON CONFLICT (consumer, geo) DO UPDATE SET seq = excluded.seq "
                  "WHERE excluded.seq > tsrn_checkpoints.seq",
                  {std::string(consumer), std::string(geo), seq});
  if (!r) return fail(r.error());
  return {};
}

Status waitForProjection(DB& db, const Context& ctx, const Model& m, const Position& pos,
                         Duration timeout) {
  if (pos.seqs.empty()) return {};
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  const std::string consumer = projectionConsumer(m);
  while (true) {
    bool reached = true;
    // Every geo must be reached; the first one behind ends this pass.
    for (const auto& [geo, seq] : pos.seqs) {
      auto cp = getCheckpoint(ctx, readQ(db), consumer, geo);
      if (!cp) return fail(cp.error());
      if (*cp < seq) {
        reached = false;
        break;
      }
    }
    if (reached) return {};
    // Tested after the read, so even a zero timeout looks at the checkpoints once.
    if (Clock::now() >= deadline) return fail(ErrWaitTimeout);
    if (!ctx.sleepFor(kWaitPoll))
      if (auto e = ctx.err()) return fail(*e);
  }
}

}  // namespace orm
