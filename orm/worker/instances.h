#pragma once
// Every process that opens the database has an instance row in tsrn_instances, written by
// Migrate, refreshed by the worker's heartbeat and removed at Close.

#include "orm/base/context.h"
#include "orm/base/error.h"

namespace orm {

class DB;

// Writes this process's instance row; a second call keeps started_at.
Status registerInstance(DB& db, const Context& ctx);
// Moves last_heartbeat to now.
Status heartbeat(DB& db, const Context& ctx);
// Deletes this process's instance row and every lease it holds; errors are dropped.
void deregisterInstance(DB& db, const Context& ctx);
// Makes Close deregister this instance (Close does so only once Migrate has completed);
// ErrDBClosed once Close has begun.
Status removeInstanceOnClose(DB& db);

}  // namespace orm
