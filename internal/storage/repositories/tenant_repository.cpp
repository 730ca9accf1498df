#include "internal/storage/repositories/tenant_repository.h"

namespace repositories {

orm::Result<domain::Tenant> TenantRepository::FindBySiteKey(const orm::Context& ctx,
                                                            std::string_view siteKey) const {
  return translate(repo().Query(ctx).Where(orm::Eq("SiteKey", siteKey)).First());
}

orm::Result<int64_t> TenantRepository::CountUsingRoute(const orm::Context& ctx,
                                                       const orm::ID& routeID) const {
  return repo().Query(ctx).Where(orm::Eq("RouteID", routeID)).Count();
}

}  // namespace repositories
