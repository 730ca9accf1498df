#pragma once
// The read model of event-sourced models: one row per aggregate in the model's table, refolded
// from its events by the background worker, and the per-consumer, per-geo progress in
// tsrn_checkpoints that the worker's consumers share.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orm/base/context.h"
#include "orm/base/error.h"
#include "orm/es/aggregate.h"
#include "orm/model/registry.h"

namespace orm {

class DB;
class Queryer;

inline const Error ErrWaitTimeout{"orm: WaitFor-Frist abgelaufen"};

// The checkpoint consumer of a model's projection.
std::string projectionConsumer(const Model& m);

// The seq of the last event that consumer handled in geo; 0 before the first.
Result<int64_t> getCheckpoint(const Context& ctx, Queryer& q, std::string_view consumer,
                              std::string_view geo);
// Records progress in the transaction that did the work. A checkpoint never moves back: a pass
// that outlived its lease cannot undo the progress of the instance that took over.
Status setCheckpoint(const Context& ctx, Queryer& q, std::string_view consumer,
                     std::string_view geo, int64_t seq);

// Every geo that has live or archived events of the model.
Result<std::vector<std::string>> eventGeos(DB& db, const Context& ctx, const Model& m);

// Projects the events after the checkpoint, one transaction per geo; a failing geo leaves its
// checkpoint and rows as they were, the other geos go on. Returns the first error.
Status processProjection(DB& db, const Context& ctx, const Model& m);
// Refolds one aggregate through q and upserts its read row; an aggregate without events writes
// nothing.
Status projectAggregate(DB& db, const Context& ctx, Queryer& q, const Model& m, std::string_view id,
                        const ID& tenant, std::string_view geo);

// A new record of m wired to db with id and folded through q from its newest snapshot on.
struct FoldedRecord {
  std::unique_ptr<void, void (*)(void*)> rec{nullptr, nullptr};
  Aggregate* agg = nullptr;
};
Result<FoldedRecord> foldFresh(DB& db, const Context& ctx, Queryer& q, const Model& m, const ID& id,
                               const ID& tenant);

// Waits until the model's projection has reached every seq of pos, checking every 5 ms.
Status waitForProjection(DB& db, const Context& ctx, const Model& m, const Position& pos,
                         Duration timeout);

}  // namespace orm
