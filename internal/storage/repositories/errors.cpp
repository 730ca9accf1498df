/*
 * Turns a not-found into ErrNotFound, dropping any text wrapped around it.
 */
#include "internal/storage/repositories/errors.h"

#include "orm/sql/tenants.h"

namespace repositories {

orm::Error translate(const orm::Error& err) {
  return orm::is(err, orm::ErrNoRecord) ? ErrNotFound : err;
}

}  // namespace repositories
