#pragma once

#include <cstdint>
#include <string_view>

#include "internal/domain/records.h"
#include "internal/storage/repositories/base_repository.h"
#include "orm/base/time.h"

namespace repositories {

// Used challenge nonces. Tenant-bound: the context must carry the tenant.
class NonceRepository : private Base<domain::Nonce> {
 public:
  explicit NonceRepository(orm::DB& db) : Base(db) {}

  // Records the nonce as used; ErrNonceUsed when this tenant used it before.
  orm::Status Consume(const orm::Context& ctx, std::string_view value,
                      const orm::Time& expiresAt) const;
  // Removes the tenant's nonces whose expiry has passed; gives how many.
  orm::Result<int64_t> DeleteExpired(const orm::Context& ctx) const;
};

}  // namespace repositories
