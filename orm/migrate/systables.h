#pragma once
// Tessarin's eleven system tables, created in a fixed order at every start.

#include "orm/base/context.h"
#include "orm/base/error.h"

namespace orm {

class DB;

// Creates the system tables that are missing and brings tsrn_schema_state up to date.
Status bootstrapSystemTables(DB& db, const Context& ctx);

}  // namespace orm
