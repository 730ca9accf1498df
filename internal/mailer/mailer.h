#pragma once
// Delivery of the outbound mail queue and the test mail of an SMTP route.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/domain/records.h"
#include "internal/logging/logging.h"
#include "internal/mailer/smtp.h"
#include "internal/storage/repositories/outbound_repository.h"
#include "internal/storage/repositories/smtproute_repository.h"
#include "internal/storage/repositories/tenant_repository.h"
#include "orm/base/context.h"
#include "orm/base/error.h"
#include "orm/sql/db.h"

namespace mailer {

class Recorder;

inline const orm::Error ErrNoRoute{"keine smtp-route konfiguriert"};

// The name of the database lease that outbound runs hold, so that of several processes on one
// database only one delivers at a time.
inline constexpr std::string_view kOutboundLease = "mailer:outbound";
// How long the lease lasts without renewal: what a process that died holding it delays the next
// delivery by at most. A run renews it every third of that.
inline constexpr std::chrono::seconds kOutboundLeaseTTL{15};

// Hands one message to the route's server for the one recipient.
using SendFunc = std::function<orm::Status(const orm::Context&, const domain::SmtpRoute&,
                                           std::string_view recipient, std::string_view message)>;

struct Options {
  // The transport; empty: our SMTP client.
  SendFunc Send;
  SmtpOptions Smtp;
  orm::Duration LeaseTTL = kOutboundLeaseTTL;
};

class Mailer {
 public:
  Mailer(orm::DB& db, repositories::TenantRepository tenants,
         repositories::SmtpRouteRepository routes, repositories::OutboundRepository outbound,
         logging::Logger logger, Options options = {});

  // Delivers up to 20 due rows, earliest first. Runs only while this process holds the outbound
  // lease (renewed during the run); without it the run is skipped.
  void SendPending(const orm::Context& ctx);

  // The tenant's own route, else the shared one, else ErrNoRoute.
  orm::Result<domain::SmtpRoute> RouteFor(const orm::Context& ctx,
                                          const domain::Tenant& tenant) const;

  // Sends the route's test mail to recipient at once and gives the send error. An unknown
  // route gives the repositories' ErrNotFound.
  orm::Status TestRoute(const orm::Context& ctx, std::string_view recipient,
                        const orm::ID& routeID) const;

 private:
  void process(const orm::Context& ctx, domain::OutboundMail& row);
  void fail(Recorder& rec, domain::OutboundMail& row, const domain::Tenant* tenant,
            const orm::Error& err, bool permanent);
  template <class P>
  void appendEvent(Recorder& rec, const domain::Tenant& tenant, const P& payload,
                   const orm::ID& submissionID);
  void store(Recorder& rec, domain::OutboundMail& row);
  void markRoute(Recorder& rec, const orm::ID& routeID, const orm::Status& attempt);

  orm::DB* db_;
  repositories::TenantRepository tenants_;
  repositories::SmtpRouteRepository routes_;
  repositories::OutboundRepository outbound_;
  logging::Logger logger_;
  orm::Duration leaseTTL_;
  std::shared_ptr<SmtpClient> client_;  // null when a transport was given
  SendFunc send_;
};

std::unique_ptr<Mailer> New(orm::DB& db, repositories::TenantRepository tenants,
                            repositories::SmtpRouteRepository routes,
                            repositories::OutboundRepository outbound, logging::Logger logger,
                            Options options = {});

}  // namespace mailer
