#include "internal/storage/repositories/tenant_repository.h"

#include "internal/storage/repositories/errors.h"
#include "orm/crud/repo.h"

namespace repositories {

namespace {
orm::Repository<domain::Tenant> repo(orm::DB& db) { return orm::Repo<domain::Tenant>(db); }
}  // namespace

orm::Status TenantRepository::Create(const orm::Context& ctx, domain::Tenant& tenant) const {
  return repo(*db_).Insert(ctx, tenant);
}

orm::Status TenantRepository::Update(const orm::Context& ctx, domain::Tenant& tenant) const {
  return translate(repo(*db_).Update(ctx, tenant));
}

orm::Status TenantRepository::Delete(const orm::Context& ctx, const orm::ID& id) const {
  return translate(repo(*db_).Delete(ctx, id));
}

orm::Result<domain::Tenant> TenantRepository::FindByID(const orm::Context& ctx,
                                                       const orm::ID& id) const {
  return translate(repo(*db_).Get(ctx, id));
}

orm::Result<domain::Tenant> TenantRepository::FindBySiteKey(const orm::Context& ctx,
                                                            std::string_view siteKey) const {
  return translate(repo(*db_).Query(ctx).Where(orm::Eq("SiteKey", siteKey)).First());
}

orm::Result<std::vector<domain::Tenant>> TenantRepository::FindAll(const orm::Context& ctx) const {
  return repo(*db_).Query(ctx).OrderBy("CreatedAt", orm::Dir::Asc).All();
}

orm::Result<int64_t> TenantRepository::CountUsingRoute(const orm::Context& ctx,
                                                       const orm::ID& routeID) const {
  return repo(*db_).Query(ctx).Where(orm::Eq("RouteID", routeID)).Count();
}

}  // namespace repositories
