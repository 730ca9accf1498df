#pragma once

#include <vector>

#include "internal/domain/records.h"
#include "internal/storage/repositories/base_repository.h"

namespace repositories {

// SMTP relays.
class SmtpRouteRepository : private Base<domain::SmtpRoute> {
 public:
  explicit SmtpRouteRepository(orm::DB& db) : Base(db) {}

  using Base::Create;
  using Base::Delete;
  using Base::FindByID;
  using Base::Update;
  // The route used by tenants without their own.
  orm::Result<domain::SmtpRoute> FindShared(const orm::Context& ctx) const;
  // Oldest first.
  using Base::FindAll;
  // Records the outcome of a send attempt: on success LastError is cleared and LastSentAt set,
  // on failure LastError holds the error's text. Only these columns and the update time are
  // written, so an administrator's change made meanwhile stays.
  orm::Status MarkResult(const orm::Context& ctx, const orm::ID& id,
                         const orm::Status& attempt) const;
};

}  // namespace repositories
