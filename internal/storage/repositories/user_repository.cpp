#include "internal/storage/repositories/user_repository.h"

#include "internal/storage/repositories/errors.h"
#include "orm/crud/repo.h"

namespace repositories {

namespace {
orm::Repository<domain::User> repo(orm::DB& db) { return orm::Repo<domain::User>(db); }
}  // namespace

orm::Status UserRepository::Create(const orm::Context& ctx, domain::User& user) const {
  return repo(*db_).Insert(ctx, user);
}

orm::Status UserRepository::Update(const orm::Context& ctx, domain::User& user) const {
  return translate(repo(*db_).Update(ctx, user));
}

orm::Status UserRepository::Delete(const orm::Context& ctx, const orm::ID& id) const {
  return translate(repo(*db_).Delete(ctx, id));
}

orm::Status UserRepository::TouchLastLogin(const orm::Context& ctx, const orm::ID& id,
                                           const orm::Time& at) const {
  auto n = repo(*db_).Query(ctx).Where(orm::Eq("ID", id)).UpdateSet({orm::Set("LastLoginAt", at)});
  if (!n) return orm::fail(n.error());
  if (*n == 0) return orm::fail(ErrNotFound);
  return {};
}

orm::Result<domain::User> UserRepository::FindByID(const orm::Context& ctx,
                                                   const orm::ID& id) const {
  return translate(repo(*db_).Get(ctx, id));
}

orm::Result<domain::User> UserRepository::FindByUsername(const orm::Context& ctx,
                                                         std::string_view username) const {
  return translate(repo(*db_).Query(ctx).Where(orm::Eq("Username", username)).First());
}

orm::Result<std::vector<domain::User>> UserRepository::FindAll(const orm::Context& ctx) const {
  return repo(*db_).Query(ctx).OrderBy("CreatedAt", orm::Dir::Asc).All();
}

orm::Result<int64_t> UserRepository::Count(const orm::Context& ctx) const {
  return repo(*db_).Query(ctx).Count();
}

}  // namespace repositories
