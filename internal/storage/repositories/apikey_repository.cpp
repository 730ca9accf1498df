/*
 * Finds usable keys by their hash, and records use or revocation by updating one column of the row
 * with the given ID.
 */
#include "internal/storage/repositories/apikey_repository.h"

namespace repositories {

orm::Result<domain::APIKey> APIKeyRepository::FindActiveByHash(const orm::Context& ctx,
                                                               std::string_view keyHash) const {
  auto key =
      translate(repo()
                    .Query(ctx)
                    .Where(orm::And({orm::Eq("KeyHash", keyHash), orm::Eq("Revoked", false)}))
                    .First());
  if (!key) return key;
  // A key without ExpiresAt doesn't expire. The handle's clock decides, so a manual clock can
  // place the moment.
  if (key->ExpiresAt && key->ExpiresAt->before(clock().now())) return orm::fail(ErrNotFound);
  return key;
}

orm::Status APIKeyRepository::TouchLastUsed(const orm::Context& ctx, const orm::ID& id) const {
  auto n =
      repo().Query(ctx).Where(orm::Eq("ID", id)).UpdateSet({orm::Set("LastUsedAt", clock().now())});
  if (!n) return orm::fail(n.error());
  return {};
}

orm::Status APIKeyRepository::Revoke(const orm::Context& ctx, const orm::ID& id) const {
  auto n = repo().Query(ctx).Where(orm::Eq("ID", id)).UpdateSet({orm::Set("Revoked", true)});
  if (!n) return orm::fail(n.error());
  // The count covers rows with that ID whatever their Revoked value, so revoking again succeeds.
  if (*n == 0) return orm::fail(ErrNotFound);
  return {};
}

}  // namespace repositories
