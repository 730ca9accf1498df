#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/domain/records.h"
#include "internal/storage/repositories/base_repository.h"
#include "orm/sql/tenants.h"

namespace repositories {

// Customer sites.
class TenantRepository : private Base<domain::Tenant> {
 public:
  explicit TenantRepository(orm::DB& db) : Base(db) {}

  using Base::clock;
  using Base::Create;
  using Base::Delete;
  using Base::FindByID;
  using Base::Update;
  orm::Result<domain::Tenant> FindBySiteKey(const orm::Context& ctx,
                                            std::string_view siteKey) const;
  // Oldest first.
  using Base::FindAll;
  // How many tenants name the route as their own.
  orm::Result<int64_t> CountUsingRoute(const orm::Context& ctx, const orm::ID& routeID) const;

  // The Tessarin tenant that scopes a tenant's submissions and nonces: made before the tenant
  // record, archived (its data kept) when the tenant goes.
  orm::Result<orm::TenantRecord> CreateScope(const orm::Context& ctx, std::string_view name) const;
  orm::Status ArchiveScope(const orm::Context& ctx, const orm::ID& ormTenantID) const;
};

}  // namespace repositories
