#pragma once

#include <cstdint>
#include <vector>

#include "internal/domain/records.h"
#include "internal/storage/repositories/base_repository.h"

namespace repositories {

// The outbound mail queue.
class OutboundRepository : private Base<domain::OutboundMail> {
 public:
  explicit OutboundRepository(orm::DB& db) : Base(db) {}

  using Base::clock;

  // Queues the mail; without a NextAttemptAt it is due at once.
  orm::Status Enqueue(const orm::Context& ctx, domain::OutboundMail& mail) const;
  // The same inside a caller's transaction, so the mail is queued together with its writes.
  orm::Status Enqueue(const orm::Context& ctx, orm::Tx& tx, domain::OutboundMail& mail) const;
  // Pending mails whose next attempt is due, earliest first, at most limit.
  orm::Result<std::vector<domain::OutboundMail>> Due(const orm::Context& ctx, int64_t limit) const;
  using Base::Update;
  // The tenant's mails queued since local midnight that have not failed, confirmations included.
  orm::Result<int64_t> CountSentToday(const orm::Context& ctx, const orm::ID& tenantID) const;
  // Removes sent and failed mails queued before limit; pending mails stay, however old.
  orm::Result<int64_t> DeleteOlderThan(const orm::Context& ctx, const orm::Time& limit) const;
};

}  // namespace repositories
