#include "internal/mailer/mailer.h"

#include <fmt/format.h>

#include "internal/common/costly.h"
#include "internal/domain/submission.h"
#include "internal/locale/locale.h"
#include "internal/mailer/message.h"
#include "internal/storage/repositories/errors.h"
#include "orm/es/aggregate.h"
#include "orm/migrate/lease_keeper.h"
#include "orm/worker/leases.h"

namespace mailer {

namespace {

constexpr int64_t kBatch = 20;
constexpr int64_t kMaxAttempts = 5;
// Outcomes are recorded even when shutdown has begun: a mail the server accepted must not be
// offered again.
constexpr auto kRecordTimeout = std::chrono::seconds(30);

using locale::T;

orm::Context recordContext() { return orm::Context::Background().withTimeout(kRecordTimeout); }

// Our own shutdown ended the step: nothing about the mail is known, so the row is left as it is.
bool stopped(const orm::Context& ctx) { return ctx.stopToken().stop_requested(); }

}  // namespace

Mailer::Mailer(orm::DB& db, repositories::TenantRepository tenants,
               repositories::SmtpRouteRepository routes, repositories::OutboundRepository outbound,
               logging::Logger logger, Options options)
    : db_(&db),
      tenants_(tenants),
      routes_(routes),
      outbound_(outbound),
      logger_(std::move(logger)),
      leaseTTL_(options.LeaseTTL),
      send_(std::move(options.Send)) {
  if (!send_) {
    client_ = std::make_shared<SmtpClient>(logger_, options.Smtp);
    send_ = [client = client_.get()](const orm::Context& ctx, const domain::SmtpRoute& route,
                                     std::string_view recipient, std::string_view message) {
      return client->Send(ctx, route, recipient, message);
    };
  }
}

std::unique_ptr<Mailer> New(orm::DB& db, repositories::TenantRepository tenants,
                            repositories::SmtpRouteRepository routes,
                            repositories::OutboundRepository outbound, logging::Logger logger,
                            Options options) {
  return std::make_unique<Mailer>(db, tenants, routes, outbound, std::move(logger),
                                  std::move(options));
}

void Mailer::SendPending(const orm::Context& ctx) {
  auto held = orm::acquireLease(*db_, ctx, kOutboundLease, leaseTTL_);
  if (!held) {
    logger_.Error(T("versand-lease nicht erhalten", "acquiring the outbound lease failed"),
                  {{"error", held.error()}});
    return;
  }
  if (!*held) {
    logger_.Debug(T("versand-queue: eine andere instanz liefert aus",
                    "outbound queue: another instance is delivering"));
    return;
  }
  struct Release {
    orm::DB& db;
    ~Release() { orm::releaseLease(db, orm::Context::Background(), kOutboundLease); }
  } release{*db_};
  // The lease is short, so one left by a process that died lapses within seconds; it is renewed
  // while the run lasts, and a renewal that fails ends the run's work before another instance
  // could take over. Destroyed (renewals stopped) before the lease is released.
  orm::LeaseKeeper keeper(*db_, ctx, std::string(kOutboundLease), leaseTTL_, leaseTTL_ / 3);
  const orm::Context& work = keeper.ctx();

  auto rows = outbound_.Due(work, kBatch);
  if (!rows) {
    if (work.done()) return;
    logger_.Error(T("versand-queue lesen fehlgeschlagen", "reading outbound queue failed"),
                  {{"error", rows.error()}});
    return;
  }
  for (auto& row : *rows) {
    if (work.done()) return;
    process(work, row);
  }
}

orm::Result<domain::SmtpRoute> Mailer::RouteFor(const orm::Context& ctx,
                                                const domain::Tenant& tenant) const {
  if (tenant.RouteID) {
    auto own = routes_.FindByID(ctx, *tenant.RouteID);
    if (own) return own;
    if (!orm::is(own.error(), repositories::ErrNotFound)) return own;
  }
  auto shared = routes_.FindShared(ctx);
  if (shared) return shared;
  if (orm::is(shared.error(), repositories::ErrNotFound)) return orm::fail(ErrNoRoute);
  return shared;
}

void Mailer::process(const orm::Context& ctx, domain::OutboundMail& row) {
  auto tenant = tenants_.FindByID(ctx, row.TenantID);
  if (!tenant) {
    if (stopped(ctx)) return;
    // Only a tenant that is gone makes the mail undeliverable; a database that failed to answer
    // may answer next time.
    const bool gone = orm::is(tenant.error(), repositories::ErrNotFound);
    fail(recordContext(), row, nullptr, orm::wrap(tenant.error(), "mandant nicht gefunden"), gone);
    return;
  }
  auto route = RouteFor(ctx, *tenant);
  if (!route) {
    if (stopped(ctx)) return;
    fail(recordContext(), row, &*tenant, route.error(), orm::is(route.error(), ErrNoRoute));
    return;
  }

  const orm::Time now = db_->clock().now();
  const std::string message = buildMessage({.FromAddress = route->FromAddress,
                                            .FromName = tenant->Name,
                                            .To = row.Recipient,
                                            .ReplyTo = row.ReplyTo,
                                            .Subject = row.Subject,
                                            .Body = row.Body,
                                            .MessageIDTime = row.CreatedAt},
                                           now);
  const orm::Status sent = send_(ctx, *route, row.Recipient, message);
  if (!sent && stopped(ctx)) return;

  const orm::Context record = recordContext();
  (void)routes_.MarkResult(record, route->ID, sent);
  if (!sent) {
    fail(record, row, &*tenant, sent.error(), false);
    return;
  }
  row.Status = "sent";
  row.LastError.clear();
  store(record, row);
  if (!row.Confirmation) {
    appendEvent(record, *tenant,
                domain::SubmissionSent{.Route = route->Name, .At = db_->clock().now()},
                row.SubmissionID);
  }
  logger_.Info(
      T("mail versendet", "mail sent"),
      {{"tenant", tenant->Name}, {"route", route->Name}, {"confirmation", row.Confirmation}});
}

void Mailer::fail(const orm::Context& ctx, domain::OutboundMail& row, const domain::Tenant* tenant,
                  const orm::Error& err, bool permanent) {
  row.Attempts++;
  row.LastError = err.text();
  if (permanent || row.Attempts >= kMaxAttempts) {
    row.Status = "failed";
  } else {
    row.NextAttemptAt = db_->clock().now().add(std::chrono::minutes(int64_t{1} << row.Attempts));
  }
  store(ctx, row);
  if (row.Status == "failed" && tenant && !row.Confirmation) {
    appendEvent(ctx, *tenant,
                domain::SubmissionSendFailed{.Error = row.LastError, .Attempt = row.Attempts},
                row.SubmissionID);
  }
  logger_.Warn(T("mail-versand fehlgeschlagen", "mail delivery failed"),
               {{"attempt", row.Attempts}, {"status", row.Status}, {"error", err}});
}

void Mailer::store(const orm::Context& ctx, domain::OutboundMail& row) {
  if (auto st = outbound_.Update(ctx, row); !st) {
    logger_.Error(T("queue-status aktualisieren fehlgeschlagen", "updating queue status failed"),
                  {{"error", st.error()}});
  }
}

template <class P>
void Mailer::appendEvent(const orm::Context& ctx, const domain::Tenant& tenant, const P& payload,
                         const orm::ID& submissionID) {
  const orm::Context scoped = ctx.withTenant(tenant.OrmTenantID);
  auto sub = orm::Load<domain::Submission>(scoped, *db_, submissionID);
  if (!sub) {
    logger_.Error(T("submission laden fehlgeschlagen", "loading submission failed"),
                  {{"error", sub.error()}});
    return;
  }
  if (auto pos = orm::Append(**sub, scoped, payload); !pos) {
    logger_.Error(
        T("submission-event anhaengen fehlgeschlagen", "appending submission event failed"),
        {{"error", pos.error()}});
  }
}

orm::Status Mailer::TestRoute(const orm::Context& ctx, std::string_view recipient,
                              const orm::ID& routeID) const {
  auto route = routes_.FindByID(ctx, routeID);
  if (!route) return orm::fail(route.error());
  const std::string body = fmt::format(
      "Diese Testmail bestätigt, dass die SMTP-Route \"{}\" funktioniert.\n", route->Name);
  const std::string message = buildMessage({.FromAddress = route->FromAddress,
                                            .FromName = "Pelorin",
                                            .To = recipient,
                                            .ReplyTo = "",
                                            .Subject = "Pelorin: Test-Versand",
                                            .Body = body},
                                           db_->clock().now());
  common::NoteCostlyWork();
  orm::Status sent = send_(ctx, *route, recipient, message);
  (void)routes_.MarkResult(ctx, route->ID, sent);
  return sent;
}

}  // namespace mailer
