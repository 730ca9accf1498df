/*
 * Adds to the shared base the login-time update, the lookup by name and the count of users.
 */
#include "internal/storage/repositories/user_repository.h"

namespace repositories {

orm::Status UserRepository::TouchLastLogin(const orm::Context& ctx, const orm::ID& id,
                                           const orm::Time& at) const {
  auto n = repo().Query(ctx).Where(orm::Eq("ID", id)).UpdateSet({orm::Set("LastLoginAt", at)});
  if (!n) return orm::fail(n.error());
  // An update that matches no row is no error to the database, so the number of rows is what
  // reveals an unknown ID.
  if (*n == 0) return orm::fail(ErrNotFound);
  return {};
}

orm::Result<domain::User> UserRepository::FindByUsername(const orm::Context& ctx,
                                                         std::string_view username) const {
  // A name without a user comes back as ErrNotFound, by way of translate.
  return translate(repo().Query(ctx).Where(orm::Eq("Username", username)).First());
}

orm::Result<int64_t> UserRepository::Count(const orm::Context& ctx) const {
  return repo().Query(ctx).Count();
}

}  // namespace repositories
