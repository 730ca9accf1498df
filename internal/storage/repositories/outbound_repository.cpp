#include "internal/storage/repositories/outbound_repository.h"

#include "internal/storage/repositories/clock.h"
#include "internal/storage/repositories/errors.h"
#include "orm/crud/repo.h"

namespace repositories {

namespace {
orm::Repository<domain::OutboundMail> repo(orm::Handle& db) {
  return orm::Repo<domain::OutboundMail>(db);
}

orm::Status enqueueOn(orm::Handle& h, const orm::Context& ctx, domain::OutboundMail& mail) {
  if (mail.NextAttemptAt.isZero()) mail.NextAttemptAt = now();
  return repo(h).Insert(ctx, mail);
}
}  // namespace

orm::Status OutboundRepository::Enqueue(const orm::Context& ctx, domain::OutboundMail& mail) const {
  return enqueueOn(*db_, ctx, mail);
}

orm::Status OutboundRepository::Enqueue(const orm::Context& ctx, orm::Tx& tx,
                                        domain::OutboundMail& mail) const {
  return enqueueOn(tx, ctx, mail);
}

orm::Result<std::vector<domain::OutboundMail>> OutboundRepository::Due(const orm::Context& ctx,
                                                                       int64_t limit) const {
  return repo(*db_)
      .Query(ctx)
      .Where(orm::And({orm::Eq("Status", "pending"), orm::Lte("NextAttemptAt", now())}))
      .OrderBy("NextAttemptAt", orm::Dir::Asc)
      .Limit(limit)
      .All();
}

orm::Status OutboundRepository::Update(const orm::Context& ctx, domain::OutboundMail& mail) const {
  return translate(repo(*db_).Update(ctx, mail));
}

orm::Result<int64_t> OutboundRepository::CountSentToday(const orm::Context& ctx,
                                                        const orm::ID& tenantID) const {
  return repo(*db_)
      .Query(ctx)
      .Where(orm::And({orm::Eq("TenantID", tenantID), orm::Gte("CreatedAt", startOfToday()),
                       orm::Ne("Status", "failed")}))
      .Count();
}

orm::Result<int64_t> OutboundRepository::DeleteOlderThan(const orm::Context& ctx,
                                                         const orm::Time& limit) const {
  return repo(*db_)
      .Query(ctx)
      .Where(orm::And({orm::Ne("Status", "pending"), orm::Lt("CreatedAt", limit)}))
      .Delete();
}

}  // namespace repositories
