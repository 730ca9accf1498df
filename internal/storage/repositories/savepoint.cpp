/*
 * Wraps a step in a savepoint of the caller's transaction and ends it according to the step's
 * outcome.
 */
#include "internal/storage/repositories/savepoint.h"

#include <string>

namespace repositories {

orm::Status InSavepoint(const orm::Context& ctx, orm::Tx& tx, std::string_view name,
                        const std::function<orm::Status()>& fn) {
  auto exec = [&](std::string_view verb) -> orm::Status {
    auto n = tx.q().exec(ctx, std::string(verb) + std::string(name), {});
    if (!n) return orm::fail(n.error());
    return {};
  };
  orm::Status st = exec("SAVEPOINT ");
  // Without a savepoint fn must not run: its failure could not be undone alone.
  if (!st) return st;
  st = fn();
  if (auto end = exec(st ? "RELEASE SAVEPOINT " : "ROLLBACK TO SAVEPOINT "); st && !end) st = end;
  return st;
}

}  // namespace repositories
