/*
 * Searches an error and its causes, depth first, for an identity.
 */
#include "orm/base/error.h"

namespace orm {

bool is(const Error& err, const Error& target) {
  if (err.sameAs(target)) return true;
  for (const auto& c : err.causes())
    if (is(c, target)) return true;
  return false;
}

}  // namespace orm
