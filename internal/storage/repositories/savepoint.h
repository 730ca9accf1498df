#pragma once
// A step inside a caller's transaction that may fail without spoiling it: on PostgreSQL a failed
// statement aborts the whole transaction, and a savepoint confines the failure to the step.

#include <functional>
#include <string_view>

#include "orm/base/context.h"
#include "orm/base/error.h"
#include "orm/sql/db.h"

namespace repositories {

// Runs fn between "SAVEPOINT <name>" and "RELEASE SAVEPOINT <name>", or "ROLLBACK TO SAVEPOINT
// <name>" when fn fails, so the transaction goes on either way. Gives fn's error, else the
// error of opening or releasing the savepoint. name is a fixed identifier, never input.
orm::Status InSavepoint(const orm::Context& ctx, orm::Tx& tx, std::string_view name,
                        const std::function<orm::Status()>& fn);

}  // namespace repositories
