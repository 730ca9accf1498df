#pragma once
// The dual-write drain: during an upgrade that replaces a model's table, rows written to the old
// table meanwhile are queued and copied into the new one by the background worker.

#include "orm/base/context.h"
#include "orm/base/error.h"

namespace orm {

class DB;

// Applies the queued changes of the running replace steps. Replace steps cannot be declared in
// this library yet, so none is ever running and this returns at once.
Status drainDualWrite(DB& db, const Context& ctx);

}  // namespace orm
