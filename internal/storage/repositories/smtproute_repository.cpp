/*
 * Looks up the shared route and records send outcomes with an update limited to the columns it
 * names.
 */
#include "internal/storage/repositories/smtproute_repository.h"

#include "orm/base/clock.h"

namespace repositories {

orm::Result<domain::SmtpRoute> SmtpRouteRepository::FindShared(const orm::Context& ctx) const {
  return translate(repo().Query(ctx).Where(orm::Eq("Shared", true)).First());
}

orm::Status SmtpRouteRepository::MarkResult(const orm::Context& ctx, const orm::ID& id,
                                            const orm::Status& attempt) const {
  // The update time comes from the clock that stamps every other update of the record.
  std::vector<orm::Assignment> set{orm::Set("UpdatedAt", clock().now())};
  if (attempt) {
    set.push_back(orm::Set("LastError", ""));
    set.push_back(orm::Set("LastSentAt", clock().now()));
  } else {
    // LastSentAt is not touched, so a failure keeps the time of the last success.
    set.push_back(orm::Set("LastError", attempt.error().text()));
  }
  auto n = repo().Query(ctx).Where(orm::Eq("ID", id)).UpdateSet(set);
  if (!n) return orm::fail(n.error());
  // An update that matches no row is not an error in itself; the count reveals an unknown ID.
  if (*n == 0) return orm::fail(ErrNotFound);
  return {};
}

}  // namespace repositories
