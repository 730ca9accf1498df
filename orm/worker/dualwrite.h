#pragma once
// The dual-write drain: during an upgrade that replaces a model's table, triggers queue every
// change of the old table, and the background worker carries them over into the new one.

#include <chrono>

#include "orm/base/context.h"
#include "orm/base/error.h"

namespace orm {

class DB;

// Applies the queued changes of tables with an active replace and removes them from the queue.
// Rows of other tables stay queued and are passed over. Returns at once without active replaces.
// The pass ends early once `until` has come: past it, the caller's lease may have passed to another
// instance, and two drains at once could carry an older value over a newer one.
Status drainDualWrite(
    DB& db, const Context& ctx,
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

}  // namespace orm
