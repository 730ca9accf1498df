// The HTTP application with the real gateway over a fresh SQLite database in a temporary
// directory, one site and loopback as trusted proxy: the server that bench/bench_http.sh loads.
// The admin API is there too, with the users "admin" (password "bench-password-1") and "ops"
// ("bench-password-2"), for the benchmarks that load it beside the public endpoints.
//
//   http_bench_server <port> <data dir>
// prints "ready <port>" once it listens and serves until SIGINT or SIGTERM. The environment may
// set BENCH_LOGIN_MAX_ATTEMPTS (login_max_attempts, default 0: no login windows) and
// BENCH_LOG_LEVEL (the service's log on standard error at that level; default: no log).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <utility>

#include "internal/api/router/router.h"
#include "internal/mailer/mailer.h"
#include "internal/services/apikey_service.h"
#include "internal/services/auth_service.h"
#include "internal/services/blocklist_service.h"
#include "internal/services/gateway_service.h"
#include "internal/services/route_service.h"
#include "internal/services/submission_service.h"
#include "internal/services/system_service.h"
#include "internal/services/tenant_service.h"
#include "internal/services/user_service.h"
#include "internal/storage/database.h"
#include "internal/storage/repositories/repositories.h"
#include "orm/sql/driver.h"

// Sets everything up in one straight sequence, in which a failed database open, site or user
// creation, or bind ends the process with 1 and a wrong argument count with 2. The repositories
// and the mailer are built on one database handle, and the router gets plain pointers to the
// services, which stay locals of this function. While the main thread serves, a second thread
// waits for the stop signal and shuts the application down. The database is closed only after both
// have finished.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <port> <data dir>\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string dir = argv[2];

  // Blocked before this function starts its own thread, because a new thread inherits the mask.
  // Otherwise SIGINT or SIGTERM could take its default action and end the process without a
  // shutdown. A signal that arrives during the set-up stays pending until sigwait takes it.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto ctx = orm::Context::Background();
  auto db = storage::Open(ctx, orm::SQLite(dir + "/bench.db"), std::string(32, 'k'));
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().text().c_str());
    return 1;
  }
  // OrmTenantID is generated once and used again as the ID of the ORM's own tenant record below,
  // so that both records name the same tenant.
  domain::Tenant t{.Name = "bench",
                   .OrmTenantID = orm::NewID(),
                   .SiteKey = "bench-site",
                   .SigningSecret = "bench-secret",
                   .Recipient = "inbox@bench.example",
                   .Origins = {"http://127.0.0.1"},
                   .PowDifficulty = 16,
                   .Active = true};
  if (auto st = repositories::TenantRepository(**db).Create(ctx, t); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  (void)(*db)->tenants().Create(ctx, orm::TenantRecord{.ID = t.OrmTenantID, .Name = "bench"});

  auto gateway = std::make_unique<services::GatewayService>(
      **db, repositories::TenantRepository(**db), repositories::NonceRepository(**db),
      repositories::OutboundRepository(**db), repositories::BlocklistRepository(**db),
      reputation::New(reputation::Sources{}), std::make_shared<pipeline::RateLimiter>(),
      logging::Logger());

  orm::DB& h = **db;
  auto auth = services::AuthService(repositories::UserRepository(h),
                                    "bench-jwt-secret-of-some-length-0", std::chrono::hours(1));
  auto keys =
      services::APIKeyService(repositories::APIKeyRepository(h), repositories::UserRepository(h));
  auto users = services::UserService(repositories::UserRepository(h));
  auto system = services::SystemService();
  auto tenants = services::TenantService(repositories::TenantRepository(h));
  auto routes = services::RouteService(repositories::SmtpRouteRepository(h),
                                       repositories::TenantRepository(h));
  auto blocklist = services::BlocklistService(repositories::BlocklistRepository(h),
                                              reputation::New(reputation::Sources{}));
  auto submissions = services::SubmissionService(h, repositories::TenantRepository(h), *gateway);
  auto mail =
      mailer::New(h, repositories::TenantRepository(h), repositories::SmtpRouteRepository(h),
                  repositories::OutboundRepository(h), logging::Logger());
  // Only the first element spells out std::pair; the second is converted to that type. Both users
  // get the role "admin", whatever their names.
  for (auto [name, pass] : {std::pair{"admin", "bench-password-1"}, {"ops", "bench-password-2"}}) {
    auto u =
        users.CreateUser(ctx, name, std::string(name) + "@bench.example", pass, "", "", {"admin"});
    if (!u) {
      std::fprintf(stderr, "%s\n", u.error().text().c_str());
      return 1;
    }
  }
  // Done after the site and users are created and before the router is built. The log goes to
  // standard error, which leaves standard output to the "ready" line.
  if (const char* level = std::getenv("BENCH_LOG_LEVEL")) logging::Setup(level, false, std::cerr);

  // The Deps hold addresses, so what they point to must outlive the application. Locals are
  // destroyed in reverse order, and app is declared after them, so it goes first.
  router::Deps d;
  d.Auth = &auth;
  d.APIKeys = &keys;
  d.Users = &users;
  d.System = &system;
  d.Tenants = &tenants;
  d.Routes = &routes;
  d.Submissions = &submissions;
  d.Blocklist = &blocklist;
  d.Mailer = mail.get();
  d.Gateway = gateway.get();
  d.TrustedProxies = {"loopback"};
  if (const char* n = std::getenv("BENCH_LOGIN_MAX_ATTEMPTS")) d.LoginMaxAttempts = std::atoi(n);
  auto app = router::New(std::move(d));
  if (auto st = app->Bind("127.0.0.1", static_cast<uint16_t>(port)); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  std::printf("ready %u\n", app->Port());
  // Standard output is usually fully buffered when it is a pipe, so without the flush a script
  // waiting for the line would not see it while the server runs.
  std::fflush(stdout);

  // Shutdown runs on an ordinary thread after sigwait returns, not in a signal handler, so it is
  // not limited to async-signal-safe calls.
  std::thread waiter([&] {
    int sig;
    sigwait(&signals, &sig);
    app->Shutdown();
  });
  auto st = app->Serve();
  // The waiter uses app and signals by reference, so it must end before they go out of scope, and
  // Shutdown must have returned before the database is closed.
  waiter.join();
  auto closed = (*db)->Close();
  if (!closed) std::fprintf(stderr, "%s\n", closed.error().text().c_str());
  // Zero needs both a clean end of Serve and a successful close; a failure of either gives 1.
  return st && closed ? 0 : 1;
}
