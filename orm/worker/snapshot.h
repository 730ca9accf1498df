#pragma once
// Keeping folds short and the live events table small: snapshots of an aggregate's folded state
// every so many events (the newest few kept), and the move of events that lie at or below an
// aggregate's second-newest snapshot, and behind the projection, into the archive table.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "orm/base/context.h"
#include "orm/base/error.h"
#include "orm/base/id.h"
#include "orm/model/registry.h"

namespace orm {

class DB;

// Per geo, a seq of the live events table.
using GeoSeqs = std::map<std::string, int64_t, std::less<>>;

// Writes every snapshot that is due. With `after` (and no age trigger), only aggregates with
// live events after those seqs are looked at (every event of a geo that it does not list): the
// caller passes the highest seqs that a previous complete run had seen, since an aggregate
// without new events cannot have become due.
Status maybeSnapshot(DB& db, const Context& ctx, const Model& m, const GeoSeqs* after = nullptr);
// Folds the aggregate from its newest snapshot on, stores the state and prunes older snapshots.
Status snapshotAggregate(DB& db, const Context& ctx, const Model& m, std::string_view id,
                         const ID& tenant);
// Moves events at or below each aggregate's second-newest snapshot, which the projection has
// passed, into the archive table.
Status maybeArchive(DB& db, const Context& ctx, const Model& m);

}  // namespace orm
