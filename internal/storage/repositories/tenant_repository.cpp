/*
 * Adds to the shared base the tenant lookups by site key and by route, and passes the handling of
 * a tenant's scope on to the ORM's own tenant store.
 */
#include "internal/storage/repositories/tenant_repository.h"

namespace repositories {

orm::Result<domain::Tenant> TenantRepository::FindBySiteKey(const orm::Context& ctx,
                                                            std::string_view siteKey) const {
  // translate turns the ORM's error for a missing row into this layer's ErrNotFound.
  return translate(repo().Query(ctx).Where(orm::Eq("SiteKey", siteKey)).First());
}

orm::Result<int64_t> TenantRepository::CountUsingRoute(const orm::Context& ctx,
                                                       const orm::ID& routeID) const {
  // No match is a plain 0, not an error, so nothing needs translating.
  return repo().Query(ctx).Where(orm::Eq("RouteID", routeID)).Count();
}

orm::Result<orm::TenantRecord> TenantRepository::CreateScope(const orm::Context& ctx,
                                                             std::string_view name) const {
  // The ID is made here; the caller takes it from the returned record.
  return db().tenants().Create(ctx,
                               orm::TenantRecord{.ID = orm::NewID(), .Name = std::string(name)});
}

orm::Status TenantRepository::ArchiveScope(const orm::Context& ctx,
                                           const orm::ID& ormTenantID) const {
  return db().tenants().Archive(ctx, ormTenantID);
}

}  // namespace repositories
