#include "internal/mailer/mailer.h"

#include <fmt/format.h>

#include <optional>

#include "internal/common/costly.h"
#include "internal/common/textutil.h"
#include "internal/domain/submission.h"
#include "internal/locale/locale.h"
#include "internal/mailer/message.h"
#include "internal/storage/repositories/errors.h"
#include "orm/es/aggregate.h"
#include "orm/es/eventtypes.h"
#include "orm/migrate/lease_keeper.h"
#include "orm/model/json.h"
#include "orm/worker/leases.h"

namespace mailer {

namespace {

constexpr int64_t kBatch = 20;
constexpr int64_t kMaxAttempts = 5;
// Outcomes are recorded even when shutdown has begun: a mail the server accepted must not be
// offered again. A write that fails is tried again within this time, so that a database which is
// restarted meanwhile does not make such a mail go out twice.
constexpr auto kRecordTimeout = std::chrono::seconds(30);
// The pauses between tries of one write: short at first, as a blip is, then longer.
constexpr orm::Duration kFirstPause = std::chrono::milliseconds(100);
constexpr orm::Duration kLongestPause = std::chrono::seconds(2);

using locale::T;

// Our own shutdown ended the step: nothing about the mail is known, so the row is left as it is.
bool stopped(const orm::Context& ctx) { return ctx.stopToken().stop_requested(); }

// What another try cannot mend: a record that is gone stays gone.
bool lasting(const orm::Error& err) {
  return orm::is(err, repositories::ErrNotFound) || orm::is(err, orm::ErrNoRecord) ||
         orm::is(err, orm::ErrTenantInactive) || orm::is(err, orm::ErrNoTenant) ||
         orm::is(err, orm::ErrDBClosed);
}

// A server's answer can be tens of kilobytes; the row, the route, the event and the test mail's
// answer keep it cut, the original staying testable as the cause.
orm::Error bounded(const orm::Error& err) {
  if (err.text().size() <= common::kMaxTextBytes) return err;
  return orm::Error(common::BoundedText(err.text()), err);
}
orm::Status bounded(const orm::Status& st) {
  if (st) return st;
  return orm::fail(bounded(st.error()));
}

// Whether the submission's events after version `after` hold payload.
template <class P>
orm::Result<bool> holds(orm::DB& db, const orm::Context& ctx, const domain::Submission& sub,
                        int64_t after, const P& payload) {
  const orm::Model* m = db.registry().find(typeid(domain::Submission));
  if (!m || !m->es) return false;
  auto decl = m->es->byType.find(typeid(P));
  if (decl == m->es->byType.end()) return false;
  const orm::CompiledEvent& d = m->es->decls[decl->second];
  const std::string type = orm::fullTypeName(m->es->prefix, d.name, d.version);
  bool found = false;
  auto st = orm::History(sub, ctx, [&](const orm::CloudEvent& e) {
    if (e.AggregateSeq <= after) return true;
    P stored;
    found = e.Type == type && orm::unmarshal(e.Data, stored) && stored == payload;
    return !found;
  });
  if (!st) return orm::fail(st.error());
  return found;
}

}  // namespace

// The writes that record one attempt's outcome share one record time, measured on the
// database's clock, from which their times are stamped too.
class Recorder {
 public:
  explicit Recorder(const orm::Clock& clock)
      : ctx_(orm::Context::Background().withTimeout(kRecordTimeout)),
        clock_(clock),
        end_(clock.steady() + kRecordTimeout) {}

  const orm::Context& ctx() const { return ctx_; }

  // Runs write until it succeeds, fails in a way another try cannot mend, or the record time
  // runs out; gives its last result.
  orm::Status run(const std::function<orm::Status()>& write) {
    orm::Duration pause = kFirstPause;
    while (true) {
      orm::Status st = write();
      if (st || lasting(st.error()) || ctx_.done()) return st;
      const orm::Clock::SteadyPoint now = clock_.steady();
      if (now >= end_) return st;
      if (!clock_.sleepUntil(ctx_, std::min(now + pause, end_))) return st;
      pause = std::min(pause * 2, kLongestPause);
    }
  }

 private:
  orm::Context ctx_;
  const orm::Clock& clock_;
  orm::Clock::SteadyPoint end_;
};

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
    Recorder rec(db_->clock());
    fail(rec, row, nullptr, orm::wrap(tenant.error(), "mandant nicht gefunden"), gone);
    return;
  }
  auto route = RouteFor(ctx, *tenant);
  if (!route) {
    if (stopped(ctx)) return;
    Recorder rec(db_->clock());
    fail(rec, row, &*tenant, route.error(), orm::is(route.error(), ErrNoRoute));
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

  Recorder rec(db_->clock());
  markRoute(rec, route->ID, bounded(sent));
  if (!sent) {
    fail(rec, row, &*tenant, sent.error(), false);
    return;
  }
  row.Status = "sent";
  row.LastError.clear();
  store(rec, row);
  if (!row.Confirmation) {
    appendEvent(rec, *tenant,
                domain::SubmissionSent{.Route = route->Name, .At = db_->clock().now()},
                row.SubmissionID);
  }
  logger_.Info(
      T("mail versendet", "mail sent"),
      {{"tenant", tenant->Name}, {"route", route->Name}, {"confirmation", row.Confirmation}});
}

void Mailer::fail(Recorder& rec, domain::OutboundMail& row, const domain::Tenant* tenant,
                  const orm::Error& err, bool permanent) {
  row.Attempts++;
  row.LastError = bounded(err).text();
  if (permanent || row.Attempts >= kMaxAttempts) {
    row.Status = "failed";
  } else {
    row.NextAttemptAt = db_->clock().now().add(std::chrono::minutes(int64_t{1} << row.Attempts));
  }
  store(rec, row);
  if (row.Status == "failed" && tenant && !row.Confirmation) {
    appendEvent(rec, *tenant,
                domain::SubmissionSendFailed{.Error = row.LastError, .Attempt = row.Attempts},
                row.SubmissionID);
  }
  // The whole text: the log cuts it itself, and says by how much.
  logger_.Warn(T("mail-versand fehlgeschlagen", "mail delivery failed"),
               {{"attempt", row.Attempts}, {"status", row.Status}, {"error", err}});
}

void Mailer::store(Recorder& rec, domain::OutboundMail& row) {
  // Writing the whole row again is harmless, also after a try that the database stored but whose
  // answer was lost.
  if (auto st = rec.run([&] { return outbound_.Update(rec.ctx(), row); }); !st) {
    logger_.Error(T("queue-status aktualisieren fehlgeschlagen", "updating queue status failed"),
                  {{"error", st.error()}});
  }
}

void Mailer::markRoute(Recorder& rec, const orm::ID& routeID, const orm::Status& attempt) {
  // Not logged when it fails: the route's last outcome is shown to the operator, never acted on.
  (void)rec.run([&] { return routes_.MarkResult(rec.ctx(), routeID, attempt); });
}

template <class P>
void Mailer::appendEvent(Recorder& rec, const domain::Tenant& tenant, const P& payload,
                         const orm::ID& submissionID) {
  const orm::Context scoped = rec.ctx().withTenant(tenant.OrmTenantID);
  // An append that failed may have been stored all the same (its commit went through, the answer
  // was lost): from then on each try looks for the event among those stored since the first
  // failed try, so that an identical older event neither hides this one nor makes the read long.
  std::optional<int64_t> triedAt;  // the submission's version at the first failed append
  bool loading = false;
  auto st = rec.run([&]() -> orm::Status {
    loading = true;
    auto sub = orm::Load<domain::Submission>(scoped, *db_, submissionID);
    if (!sub) return orm::fail(sub.error());
    if (triedAt && (*sub)->Version() > *triedAt) {
      auto found = holds(*db_, scoped, **sub, *triedAt, payload);
      if (!found) return orm::fail(found.error());
      if (*found) return {};
    }
    loading = false;
    const int64_t version = (*sub)->Version();
    if (auto pos = orm::Append(**sub, scoped, payload); !pos) {
      if (!triedAt) triedAt = version;
      return orm::fail(pos.error());
    }
    return {};
  });
  if (st) return;
  if (loading) {
    logger_.Error(T("submission laden fehlgeschlagen", "loading submission failed"),
                  {{"error", st.error()}});
  } else {
    logger_.Error(
        T("submission-event anhaengen fehlgeschlagen", "appending submission event failed"),
        {{"error", st.error()}});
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
  const orm::Status sent = bounded(send_(ctx, *route, recipient, message));
  (void)routes_.MarkResult(ctx, route->ID, sent);
  return sent;
}

}  // namespace mailer
