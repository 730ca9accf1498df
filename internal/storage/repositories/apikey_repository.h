#pragma once

#include <string_view>
#include <vector>

#include "internal/core/domain/records.h"
#include "orm/sql/db.h"

namespace repositories {

// API keys for machine access to the admin API.
class APIKeyRepository {
 public:
  explicit APIKeyRepository(orm::DB& db) : db_(&db) {}

  orm::Status Create(const orm::Context& ctx, domain::APIKey& key) const;
  // The unrevoked key with that hash; an expired key counts as not found.
  orm::Result<domain::APIKey> FindActiveByHash(const orm::Context& ctx,
                                               std::string_view keyHash) const;
  // Oldest first.
  orm::Result<std::vector<domain::APIKey>> FindAll(const orm::Context& ctx) const;
  // An unknown ID is no error: the key may have gone since it was checked.
  orm::Status TouchLastUsed(const orm::Context& ctx, const orm::ID& id) const;
  orm::Status Revoke(const orm::Context& ctx, const orm::ID& id) const;

 private:
  orm::DB* db_;
};

inline APIKeyRepository NewAPIKeyRepository(orm::DB& db) { return APIKeyRepository(db); }

}  // namespace repositories
