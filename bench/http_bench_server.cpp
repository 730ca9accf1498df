// The HTTP application with the real gateway over a fresh SQLite database in a temporary
// directory, one site and loopback as trusted proxy: the server that bench/bench_http.sh loads.
//
//   http_bench_server <port> <data dir>
// prints "ready <port>" once it listens and serves until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/api/router/router.h"
#include "internal/core/services/gateway_service.h"
#include "internal/storage/database.h"
#include "internal/storage/repositories/repositories.h"
#include "orm/db_driver.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <port> <data dir>\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string dir = argv[2];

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
  domain::Tenant t{.Name = "bench",
                   .OrmTenantID = orm::NewID(),
                   .SiteKey = "bench-site",
                   .SigningSecret = "bench-secret",
                   .Recipient = "inbox@bench.example",
                   .Origins = {"http://127.0.0.1"},
                   .PowDifficulty = 16,
                   .Active = true};
  if (auto st = repositories::NewTenantRepository(**db).Create(ctx, t); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  (void)(*db)->tenants.Create(ctx, orm::TenantRecord{.ID = t.OrmTenantID, .Name = "bench"});

  auto gateway = services::NewGatewayService(
      **db, repositories::NewTenantRepository(**db), repositories::NewNonceRepository(**db),
      repositories::NewOutboundRepository(**db), repositories::NewBlocklistRepository(**db),
      reputation::New(reputation::Sources{}), std::make_shared<pipeline::RateLimiter>(),
      logging::Logger());

  router::Deps d;
  d.Gateway = gateway.get();
  d.TrustedProxies = {"loopback"};
  auto app = router::New(std::move(d));
  if (auto st = app->Bind("127.0.0.1", static_cast<uint16_t>(port)); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  std::printf("ready %u\n", app->Port());
  std::fflush(stdout);

  std::thread waiter([&] {
    int sig;
    sigwait(&signals, &sig);
    app->Shutdown();
  });
  auto st = app->Serve();
  waiter.join();
  (*db)->Close();
  return st ? 0 : 1;
}
