/*
 * Issues API keys and checks presented ones. Create hands the plain key to its caller and stores
 * only its hash and first characters; Validate hashes the presented text the same way, looks the
 * record up by that hash and then checks the owner. Both depend on hashKey giving the same text
 * for the same key.
 */
#include "internal/services/apikey_service.h"

#include <fmt/format.h>

#include <utility>

#include "internal/services/text_input.h"
#include "internal/storage/repositories/errors.h"
#include "orm/base/digest.h"

namespace services {

namespace {
constexpr std::size_t kSecretBytes = 32;
// The 4 characters of "pel_" and the first 8 random ones.
constexpr std::size_t kStoredPrefix = 12;
}  // namespace

namespace detail {
std::string hashKey(std::string_view key) { return orm::sha256Hex(key); }
}  // namespace detail

orm::Result<CreatedAPIKey> APIKeyService::Create(const orm::Context& ctx, std::string_view name,
                                                 std::string_view scope,
                                                 std::optional<orm::Time> expiresAt,
                                                 const orm::ID& userID) const {
  std::string sc = scope.empty() ? "readwrite" : std::string(scope);
  // The comparison is exact: "READ" and " read" are refused.
  if (sc != "read" && sc != "readwrite") return orm::fail(ErrInvalidScope);
  if (auto st = CheckTexts({{"name", name}}); !st) return orm::fail(st.error());
  std::string key = std::string(APIKeyPrefix) + common::RandomSecret(kSecretBytes);
  domain::APIKey rec{.Name = std::string(name),
                     .KeyHash = detail::hashKey(key),
                     .Prefix = key.substr(0, kStoredPrefix),
                     .UserID = userID,
                     .Scope = std::move(sc),
                     .ExpiresAt = expiresAt};
  if (auto st = keys_.Create(ctx, rec); !st) return orm::fail(st.error());
  return CreatedAPIKey{std::move(key), std::move(rec)};
}

orm::Result<APIKeyOwner> APIKeyService::Validate(const orm::Context& ctx,
                                                 std::string_view key) const {
  // The repository leaves out revoked keys and those whose expiry lies before now.
  auto rec = keys_.FindActiveByHash(ctx, detail::hashKey(key));
  if (!rec) {
    // Only a key that was not found becomes ErrInvalidAPIKey here; a failing key lookup keeps its
    // own error, so an outage does not look like a wrong key.
    if (orm::is(rec.error(), repositories::ErrNotFound)) return orm::fail(ErrInvalidAPIKey);
    return orm::fail(rec.error());
  }
  auto owner = users_.FindByID(ctx, rec->UserID);
  if (!owner || !owner->Active || owner->IsSystem) return orm::fail(ErrInvalidAPIKey);
  // A lost write of the last use must not refuse a good key.
  (void)keys_.TouchLastUsed(ctx, rec->ID);
  // rec was read before the touch, so the returned key still shows the use before this one.
  return APIKeyOwner{std::move(*owner), std::move(*rec)};
}

orm::Result<std::vector<domain::APIKey>> APIKeyService::List(const orm::Context& ctx) const {
  return keys_.FindAll(ctx);
}

orm::Status APIKeyService::Revoke(const orm::Context& ctx, const orm::ID& id) const {
  return keys_.Revoke(ctx, id);
}

}  // namespace services
