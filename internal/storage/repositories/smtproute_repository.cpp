#include "internal/storage/repositories/smtproute_repository.h"

#include "internal/storage/repositories/clock.h"
#include "internal/storage/repositories/errors.h"
#include "orm/base/clock.h"
#include "orm/crud/repo.h"

namespace repositories {

namespace {
orm::Repository<domain::SmtpRoute> repo(orm::DB& db) { return orm::Repo<domain::SmtpRoute>(db); }
}  // namespace

orm::Status SmtpRouteRepository::Create(const orm::Context& ctx, domain::SmtpRoute& route) const {
  return repo(*db_).Insert(ctx, route);
}

orm::Status SmtpRouteRepository::Update(const orm::Context& ctx, domain::SmtpRoute& route) const {
  return translate(repo(*db_).Update(ctx, route));
}

orm::Status SmtpRouteRepository::Delete(const orm::Context& ctx, const orm::ID& id) const {
  return translate(repo(*db_).Delete(ctx, id));
}

orm::Result<domain::SmtpRoute> SmtpRouteRepository::FindByID(const orm::Context& ctx,
                                                             const orm::ID& id) const {
  return translate(repo(*db_).Get(ctx, id));
}

orm::Result<domain::SmtpRoute> SmtpRouteRepository::FindShared(const orm::Context& ctx) const {
  return translate(repo(*db_).Query(ctx).Where(orm::Eq("Shared", true)).First());
}

orm::Result<std::vector<domain::SmtpRoute>> SmtpRouteRepository::FindAll(
    const orm::Context& ctx) const {
  return repo(*db_).Query(ctx).OrderBy("CreatedAt", orm::Dir::Asc).All();
}

orm::Status SmtpRouteRepository::MarkResult(const orm::Context& ctx, const orm::ID& id,
                                            const orm::Status& attempt) const {
  // The update time comes from the clock that stamps every other update of the record.
  std::vector<orm::Assignment> set{orm::Set("UpdatedAt", db_->clock().now())};
  if (attempt) {
    set.push_back(orm::Set("LastError", ""));
    set.push_back(orm::Set("LastSentAt", now()));
  } else {
    set.push_back(orm::Set("LastError", attempt.error().text()));
  }
  auto n = repo(*db_).Query(ctx).Where(orm::Eq("ID", id)).UpdateSet(set);
  if (!n) return orm::fail(n.error());
  if (*n == 0) return orm::fail(ErrNotFound);
  return {};
}

}  // namespace repositories
