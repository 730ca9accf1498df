/*
 * Queues outgoing mail and answers what is asked of the queue: which mails are due, how many a
 * tenant has queued today, and which old ones can go. Both Enqueue overloads share one helper and
 * differ only in the handle it writes through. Due times and the start of the day are read from
 * the repository's clock.
 */
#include "internal/storage/repositories/outbound_repository.h"

#include "internal/storage/repositories/local_day.h"

namespace repositories {

namespace {
orm::Status enqueueOn(orm::Handle& h, const orm::Clock& clock, const orm::Context& ctx,
                      domain::OutboundMail& mail) {
  // Set on the caller's own object, so the caller sees the time after the call.
  if (mail.NextAttemptAt.isZero()) mail.NextAttemptAt = clock.now();
  return orm::Repo<domain::OutboundMail>(h).Insert(ctx, mail);
}
}  // namespace

orm::Status OutboundRepository::Enqueue(const orm::Context& ctx, domain::OutboundMail& mail) const {
  return enqueueOn(db(), clock(), ctx, mail);
}

orm::Status OutboundRepository::Enqueue(const orm::Context& ctx, orm::Tx& tx,
                                        domain::OutboundMail& mail) const {
  return enqueueOn(tx, clock(), ctx, mail);
}

// The comparison includes now itself, so a mail queued without a time is found even if the clock
// has not moved since.
orm::Result<std::vector<domain::OutboundMail>> OutboundRepository::Due(const orm::Context& ctx,
                                                                       int64_t limit) const {
  return repo()
      .Query(ctx)
      .Where(orm::And({orm::Eq("Status", "pending"), orm::Lte("NextAttemptAt", clock().now())}))
      .OrderBy("NextAttemptAt", orm::Dir::Asc)
      .Limit(limit)
      .All();
}

// The creation time decides the day and pending mails count, so a mail is included before it is
// sent.
orm::Result<int64_t> OutboundRepository::CountSentToday(const orm::Context& ctx,
                                                        const orm::ID& tenantID) const {
  return repo()
      .Query(ctx)
      .Where(orm::And({orm::Eq("TenantID", tenantID),
                       orm::Gte("CreatedAt", startOfLocalDay(clock().now())),
                       orm::Ne("Status", "failed")}))
      .Count();
}

orm::Result<int64_t> OutboundRepository::DeleteOlderThan(const orm::Context& ctx,
                                                         const orm::Time& limit) const {
  return repo()
      .Query(ctx)
      .Where(orm::And({orm::Ne("Status", "pending"), orm::Lt("CreatedAt", limit)}))
      .Delete();
}

}  // namespace repositories
