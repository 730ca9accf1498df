/*
 * Runs three background jobs, each in its own task: sending pending mail every 15 s, deleting old
 * queue entries and expired nonces every hour, and refreshing reputation data every 24 h. Start
 * launches them under a context derived from the caller's; Stop ends that context and waits for
 * the tasks. A run that throws is logged, and its ticker carries on. The tasks use the runner, the
 * database and the mailer through pointers, so these must stay alive until Stop has returned.
 */
#include "internal/worker/runner.h"

#include <exception>
#include <utility>

#include "internal/locale/locale.h"

namespace worker {

namespace {

using namespace std::chrono_literals;
using locale::T;

constexpr auto kOutboundPeriod = 15s;
constexpr auto kCleanupPeriod = 1h;
constexpr auto kReputationPeriod = 24h;
constexpr auto kQueueRetention = 7 * 24h;
constexpr int kReloadLogBurst = 1;
constexpr auto kReloadLogInterval = 1min;

}  // namespace

// Without a clock in the options, the database's clock is used. reloadLog_ is built from logger_
// and clock_, so the class must declare both before it.
Runner::Runner(orm::DB& db, mailer::Mailer& mailer, repositories::TenantRepository tenants,
               repositories::NonceRepository nonces, repositories::OutboundRepository outbound,
               std::shared_ptr<reputation::Service> reputation, logging::Logger logger,
               Options options)
    : db_(&db),
      mailer_(&mailer),
      tenants_(tenants),
      nonces_(nonces),
      outbound_(outbound),
      reputation_(std::move(reputation)),
      logger_(std::move(logger)),
      clock_(options.Clock ? options.Clock : &db.clock()),
      reloadLog_(std::make_shared<logging::Throttle>(logger_, kReloadLogBurst, kReloadLogInterval,
                                                     *clock_)) {}

Runner::~Runner() { Stop(); }

std::unique_ptr<Runner> New(orm::DB& db, mailer::Mailer& mailer,
                            repositories::TenantRepository tenants,
                            repositories::NonceRepository nonces,
                            repositories::OutboundRepository outbound,
                            std::shared_ptr<reputation::Service> reputation, logging::Logger logger,
                            Options options) {
  return std::make_unique<Runner>(db, mailer, tenants, nonces, outbound, std::move(reputation),
                                  std::move(logger), std::move(options));
}

void Runner::Start(const orm::Context& parent) {
  auto [ctx, stop] = parent.withCancel();
  // The kept handle is what marks the runner as started; Stop does nothing without it.
  stop_ = stop;
  // Without it, this instance would go on accepting tenants that another one archived.
  db_->tenants().onRefreshFailure([log = reloadLog_](const orm::Error& e) {
    // The callback holds a share of the throttle and no pointer to the runner, so the throttle
    // outlives the runner if a report is still under way.
    log->Log(logging::Level::Warn, "tenant-reload",
             T("worker: mandanten-cache neu laden fehlgeschlagen",
               "worker: reloading the tenant cache failed"),
             {{"error", e}});
  });
  // ctx is copied into the task because Start's local is gone once it returns; the inner lambdas
  // may then refer to the task's copy.
  tasks_.emplace_back([this, ctx = ctx] {
    RunTicker(ctx, *clock_, kOutboundPeriod, kOutboundPeriod,
              [&] { guarded("outbound", [&] { mailer_->SendPending(ctx); }); });
  });
  tasks_.emplace_back([this, ctx = ctx] {
    RunTicker(ctx, *clock_, kCleanupPeriod, kCleanupPeriod,
              [&] { guarded("cleanup", [&] { cleanup(ctx); }); });
  });
  tasks_.emplace_back([this, ctx = ctx] {
    // One refresh comes before the ticker. It runs inside the task, so a slow one holds up neither
    // Start nor the other jobs.
    guarded("reputation", [&] {
      if (auto st = reputation_->Refresh(ctx); !st) {
        logger_.Warn(T("reputations-refresh beim start", "reputation refresh at startup"),
                     {{"error", st.error()}});
      }
    });
    RunTicker(ctx, *clock_, kReputationPeriod, kReputationPeriod, [&] {
      guarded("reputation", [&] {
        if (auto st = reputation_->Refresh(ctx); !st) {
          logger_.Warn(T("reputations-refresh", "reputation refresh"), {{"error", st.error()}});
        }
      });
    });
  });
}

void Runner::Stop() {
  // Once only: the destructor's call after an explicit one must not reach the handle again,
  // which may be gone or carry a later runner's report by then.
  auto stop = std::exchange(stop_, nullptr);
  if (!stop) return;
  db_->tenants().onRefreshFailure(nullptr);
  // Must come before the join, which would otherwise wait for tickers that were never told to end.
  stop->request_stop();
  tasks_.clear();  // joins
}

// An exception that left a task's function would end the whole program, so it is caught here,
// around each single run.
void Runner::guarded(const char* job, const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& e) {
    logger_.Error(T("hintergrund-job abgebrochen", "background job aborted"),
                  {{"job", job}, {"error", e.what()}});
  }
}

void Runner::cleanup(const orm::Context& ctx) {
  // Worked out anew on each run: 168 hours before the present time of the database's clock.
  const orm::Time limit = db_->clock().now().add(-kQueueRetention);
  if (auto n = outbound_.DeleteOlderThan(ctx, limit); !n) {
    logger_.Error(T("queue-cleanup fehlgeschlagen", "queue cleanup failed"),
                  {{"error", n.error()}});
  } else if (*n > 0) {
    logger_.Debug(T("queue-cleanup", "queue cleanup"), {{"deleted", *n}});
  }

  // Reached even when the queue cleanup failed, as the nonces do not depend on it.
  auto tenants = tenants_.FindAll(ctx);
  if (!tenants) {
    logger_.Error(T("cleanup: mandanten laden fehlgeschlagen", "cleanup: loading tenants failed"),
                  {{"error", tenants.error()}});
    return;
  }
  for (const auto& t : *tenants) {
    // Each deletion runs in the context of one tenant. A failure is logged with that tenant's
    // name, and the remaining tenants still get their turn.
    auto n = nonces_.DeleteExpired(ctx.withTenant(t.OrmTenantID));
    if (!n) {
      logger_.Error(T("nonce-cleanup fehlgeschlagen", "nonce cleanup failed"),
                    {{"tenant", t.Name}, {"error", n.error()}});
    } else if (*n > 0) {
      logger_.Debug(T("nonce-cleanup", "nonce cleanup"), {{"tenant", t.Name}, {"deleted", *n}});
    }
  }
}

}  // namespace worker
