#pragma once
// The service's background jobs, each in a task of its own: delivery of the outbound queue every
// 15 seconds, the hourly clean-up of old queue rows and expired nonces, and the reputation data's
// refresh at start and every 24 hours.

#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/mailer/mailer.h"
#include "internal/reputation/reputation.h"
#include "internal/storage/repositories/nonce_repository.h"
#include "internal/storage/repositories/outbound_repository.h"
#include "internal/storage/repositories/tenant_repository.h"
#include "internal/worker/ticker.h"
#include "orm/base/context.h"
#include "orm/sql/db.h"

namespace worker {

struct Options {
  // The ticks' clock (its steady scale); must outlive the runner. The database handle's unless
  // set.
  const orm::Clock* Clock = nullptr;
};

class Runner {
 public:
  Runner(orm::DB& db, mailer::Mailer& mailer, repositories::TenantRepository tenants,
         repositories::NonceRepository nonces, repositories::OutboundRepository outbound,
         std::shared_ptr<reputation::Service> reputation, logging::Logger logger,
         Options options = {});
  // Stops and joins the tasks.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts the three tasks and returns at once; they end when ctx ends or Stop is called. Until
  // then, a failed reload of the handle's tenant cache (the background worker's, with its
  // heartbeat) is logged too.
  void Start(const orm::Context& ctx);
  // Ends the tasks and waits for them; a job that is running finishes first.
  void Stop();

  // Removes sent and failed queue rows older than seven days and every tenant's expired nonces.
  void cleanup(const orm::Context& ctx);

 private:
  // Runs one job run, so that a fault in it never ends its task.
  void guarded(const char* job, const std::function<void()>& run);

  orm::DB* db_;
  mailer::Mailer* mailer_;
  repositories::TenantRepository tenants_;
  repositories::NonceRepository nonces_;
  repositories::OutboundRepository outbound_;
  std::shared_ptr<reputation::Service> reputation_;
  logging::Logger logger_;
  const orm::Clock* clock_;
  // The failed tenant reloads: every pass retries while the database is away.
  std::shared_ptr<logging::Throttle> reloadLog_;
  std::shared_ptr<std::stop_source> stop_;
  std::vector<std::jthread> tasks_;
};

std::unique_ptr<Runner> New(orm::DB& db, mailer::Mailer& mailer,
                            repositories::TenantRepository tenants,
                            repositories::NonceRepository nonces,
                            repositories::OutboundRepository outbound,
                            std::shared_ptr<reputation::Service> reputation, logging::Logger logger,
                            Options options = {});

}  // namespace worker
