#pragma once

#include <string_view>
#include <vector>

#include "internal/domain/records.h"
#include "internal/storage/repositories/base_repository.h"

namespace repositories {

// API keys for machine access to the admin API.
class APIKeyRepository : private Base<domain::APIKey> {
 public:
  explicit APIKeyRepository(orm::DB& db) : Base(db) {}

  using Base::clock;
  using Base::Create;
  // The unrevoked key with that hash; an expired key counts as not found.
  orm::Result<domain::APIKey> FindActiveByHash(const orm::Context& ctx,
                                               std::string_view keyHash) const;
  // Oldest first.
  using Base::FindAll;
  // An unknown ID is no error: the key may have gone since it was checked.
  orm::Status TouchLastUsed(const orm::Context& ctx, const orm::ID& id) const;
  orm::Status Revoke(const orm::Context& ctx, const orm::ID& id) const;
};

}  // namespace repositories
