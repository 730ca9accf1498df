#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/core/domain/records.h"
#include "orm/sql/db.h"

namespace repositories {

// Customer sites.
class TenantRepository {
 public:
  explicit TenantRepository(orm::DB& db) : db_(&db) {}

  orm::Status Create(const orm::Context& ctx, domain::Tenant& tenant) const;
  orm::Status Update(const orm::Context& ctx, domain::Tenant& tenant) const;
  orm::Status Delete(const orm::Context& ctx, const orm::ID& id) const;
  orm::Result<domain::Tenant> FindByID(const orm::Context& ctx, const orm::ID& id) const;
  orm::Result<domain::Tenant> FindBySiteKey(const orm::Context& ctx,
                                            std::string_view siteKey) const;
  // Oldest first.
  orm::Result<std::vector<domain::Tenant>> FindAll(const orm::Context& ctx) const;
  // How many tenants name the route as their own.
  orm::Result<int64_t> CountUsingRoute(const orm::Context& ctx, const orm::ID& routeID) const;

 private:
  orm::DB* db_;
};

inline TenantRepository NewTenantRepository(orm::DB& db) { return TenantRepository(db); }

}  // namespace repositories
