#include "internal/storage/repositories/apikey_repository.h"

#include "internal/storage/repositories/clock.h"
#include "internal/storage/repositories/errors.h"
#include "orm/crud/repo.h"

namespace repositories {

namespace {
orm::Repository<domain::APIKey> repo(orm::DB& db) { return orm::Repo<domain::APIKey>(db); }
}  // namespace

orm::Status APIKeyRepository::Create(const orm::Context& ctx, domain::APIKey& key) const {
  return repo(*db_).Insert(ctx, key);
}

orm::Result<domain::APIKey> APIKeyRepository::FindActiveByHash(const orm::Context& ctx,
                                                               std::string_view keyHash) const {
  auto key =
      translate(repo(*db_)
                    .Query(ctx)
                    .Where(orm::And({orm::Eq("KeyHash", keyHash), orm::Eq("Revoked", false)}))
                    .First());
  if (!key) return key;
  if (key->ExpiresAt && key->ExpiresAt->before(now())) return orm::fail(ErrNotFound);
  return key;
}

orm::Result<std::vector<domain::APIKey>> APIKeyRepository::FindAll(const orm::Context& ctx) const {
  return repo(*db_).Query(ctx).OrderBy("CreatedAt", orm::Dir::Asc).All();
}

orm::Status APIKeyRepository::TouchLastUsed(const orm::Context& ctx, const orm::ID& id) const {
  auto n =
      repo(*db_).Query(ctx).Where(orm::Eq("ID", id)).UpdateSet({orm::Set("LastUsedAt", now())});
  if (!n) return orm::fail(n.error());
  return {};
}

orm::Status APIKeyRepository::Revoke(const orm::Context& ctx, const orm::ID& id) const {
  auto n = repo(*db_).Query(ctx).Where(orm::Eq("ID", id)).UpdateSet({orm::Set("Revoked", true)});
  if (!n) return orm::fail(n.error());
  if (*n == 0) return orm::fail(ErrNotFound);
  return {};
}

}  // namespace repositories
