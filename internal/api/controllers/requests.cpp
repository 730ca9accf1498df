/*
 * Builds the two 400 answers and reads IDs from the path, so that a malformed request is refused
 * early.
 */
#include "internal/api/controllers/requests.h"

namespace controllers {

orm::Error errBadBody() { return server::NewError(400, "ungültiger Request-Body"); }

orm::Error errBadID() { return server::NewError(400, "ungültige ID"); }

orm::Result<orm::ID> paramID(const server::Ctx& c) {
  auto id = orm::ParseID(c.Param("id"));
  if (!id) return orm::fail(errBadID());
  return *id;
}

orm::Result<std::pair<orm::ID, orm::ID>> paramTenantSub(const server::Ctx& c) {
  auto tenant = paramID(c);
  // A bad tenant ID ends the reading before sid is looked at.
  if (!tenant) return orm::fail(tenant.error());
  auto sub = orm::ParseID(c.Param("sid"));
  if (!sub) return orm::fail(errBadID());
  return std::pair{*tenant, *sub};
}

}  // namespace controllers
