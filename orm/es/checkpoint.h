#pragma once
// Consumer progress in tsrn_checkpoints: per consumer and geo, the seq of the last event handled.
// The background worker's projections and reactors write it; Load's wait option reads it.

#include <cstdint>
#include <string>
#include <string_view>

#include "orm/base/context.h"
#include "orm/base/error.h"
#include "orm/base/time.h"
#include "orm/model/registry.h"

namespace orm {

class DB;
class Queryer;
struct Position;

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

// Waits until the model's projection has reached every seq of pos, checking every 5 ms.
Status waitForProjection(DB& db, const Context& ctx, const Model& m, const Position& pos,
                         Duration timeout);

}  // namespace orm
