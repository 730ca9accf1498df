#pragma once
// API keys for machine access to the admin API: creation (the plain key is shown once), the
// check on every request that presents one, listing and revocation.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/common.h"
#include "internal/domain/records.h"
#include "internal/storage/repositories/apikey_repository.h"
#include "internal/storage/repositories/user_repository.h"

namespace services {

inline const orm::Error ErrInvalidAPIKey{"ungültiger API-Key"};
inline const orm::Error ErrInvalidScope{"ungültiger Scope (erlaubt: read, readwrite)"};

// Every plain key begins with this; the rest is RandomSecret(32), 47 characters in all.
inline constexpr std::string_view APIKeyPrefix = "pel_";

struct CreatedAPIKey {
  std::string Key;  // the plain key; stored nowhere
  domain::APIKey Record;
};

struct APIKeyOwner {
  domain::User User;
  domain::APIKey Key;
};

class APIKeyService {
 public:
  APIKeyService(repositories::APIKeyRepository keys, repositories::UserRepository users)
      : keys_(keys), users_(users) {}

  // An empty scope means "readwrite"; no expiry means the key never expires.
  orm::Result<CreatedAPIKey> Create(const orm::Context& ctx, std::string_view name,
                                    std::string_view scope, std::optional<orm::Time> expiresAt,
                                    const orm::ID& userID) const;
  // The owner and the key of a presented key text; ErrInvalidAPIKey for anything that is not
  // an unrevoked, unexpired key of an active, non-system user. Refreshes the key's last use.
  orm::Result<APIKeyOwner> Validate(const orm::Context& ctx, std::string_view key) const;
  // Every key of every user, revoked ones included, oldest first.
  orm::Result<std::vector<domain::APIKey>> List(const orm::Context& ctx) const;
  orm::Status Revoke(const orm::Context& ctx, const orm::ID& id) const;
  // The time expiries are measured against.
  orm::Time Now() const { return keys_.clock().now(); }

 private:
  repositories::APIKeyRepository keys_;
  repositories::UserRepository users_;
};

namespace detail {
// Lower-case hexadecimal SHA-256 of the key text, 64 characters.
std::string hashKey(std::string_view key);
}  // namespace detail

}  // namespace services
