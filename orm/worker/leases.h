#pragma once
// Named, time-limited leases in tsrn_leases, so that only one instance at a time runs a piece of
// background or migration work.

#include <string_view>

#include "orm/base/context.h"
#include "orm/base/error.h"
#include "orm/base/time.h"

namespace orm {

class DB;

// Takes or renews the lease `name` for ttl; false, without error, while another instance holds
// it. Renewal and take-over change the row only if it is still as read, so on every database at
// most one instance holds a lease at a time.
Result<bool> acquireLease(DB& db, const Context& ctx, std::string_view name, Duration ttl);
// Gives the lease up if this instance holds it; errors are dropped.
void releaseLease(DB& db, const Context& ctx, std::string_view name);

}  // namespace orm
