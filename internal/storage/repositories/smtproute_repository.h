#pragma once

#include <vector>

#include "internal/core/domain/records.h"
#include "orm/sql/db.h"

namespace repositories {

// SMTP relays.
class SmtpRouteRepository {
 public:
  explicit SmtpRouteRepository(orm::DB& db) : db_(&db) {}

  orm::Status Create(const orm::Context& ctx, domain::SmtpRoute& route) const;
  orm::Status Update(const orm::Context& ctx, domain::SmtpRoute& route) const;
  orm::Status Delete(const orm::Context& ctx, const orm::ID& id) const;
  orm::Result<domain::SmtpRoute> FindByID(const orm::Context& ctx, const orm::ID& id) const;
  // The route used by tenants without their own.
  orm::Result<domain::SmtpRoute> FindShared(const orm::Context& ctx) const;
  // Oldest first.
  orm::Result<std::vector<domain::SmtpRoute>> FindAll(const orm::Context& ctx) const;
  // Records the outcome of a send attempt: on success LastError is cleared and LastSentAt set,
  // on failure LastError holds the error's text. Only these columns and the update time are
  // written, so an administrator's change made meanwhile stays.
  orm::Status MarkResult(const orm::Context& ctx, const orm::ID& id,
                         const orm::Status& attempt) const;

 private:
  orm::DB* db_;
};

inline SmtpRouteRepository NewSmtpRouteRepository(orm::DB& db) { return SmtpRouteRepository(db); }

}  // namespace repositories
