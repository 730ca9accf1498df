#pragma once
// The read model of event-sourced models: one row per aggregate in the model's table, refolded
// from its events by the background worker. Its progress is kept in tsrn_checkpoints
// (orm/es/checkpoint.h).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orm/base/context.h"
#include "orm/base/error.h"
#include "orm/es/aggregate.h"
#include "orm/es/checkpoint.h"
#include "orm/model/registry.h"

namespace orm {

class DB;
class Queryer;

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

}  // namespace orm
