#pragma once

#include <cstdint>
#include <string_view>

#include "orm/base/time.h"
#include "orm/sql/db.h"

namespace repositories {

// Used challenge nonces. Tenant-bound: the context must carry the tenant.
class NonceRepository {
 public:
  explicit NonceRepository(orm::DB& db) : db_(&db) {}

  // Records the nonce as used; ErrNonceUsed when this tenant used it before.
  orm::Status Consume(const orm::Context& ctx, std::string_view value,
                      const orm::Time& expiresAt) const;
  // Removes the tenant's nonces whose expiry has passed; gives how many.
  orm::Result<int64_t> DeleteExpired(const orm::Context& ctx) const;

 private:
  orm::DB* db_;
};

inline NonceRepository NewNonceRepository(orm::DB& db) { return NonceRepository(db); }

}  // namespace repositories
