/*
 * Builds the services in the constructor's initialiser list, passes pointers to them to the
 * router, binds the port and then serves on a background thread. The services are public members,
 * so a test can prepare or inspect state directly besides going through HTTP. The destructor stops
 * the application and joins the thread before any member is destroyed.
 */
#pragma once
// Test and benchmark support: the real HTTP application with every admin service over one
// database, listening on a free loopback port until destroyed. Header-only and free of GoogleTest
// so the benchmarks can share it.

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "internal/api/router/router.h"
#include "internal/mailer/mailer.h"
#include "internal/pipeline/ratelimit.h"
#include "internal/reputation/reputation.h"
#include "internal/services/apikey_service.h"
#include "internal/services/auth_service.h"
#include "internal/services/blocklist_service.h"
#include "internal/services/gateway_service.h"
#include "internal/services/route_service.h"
#include "internal/services/submission_service.h"
#include "internal/services/system_service.h"
#include "internal/services/tenant_service.h"
#include "internal/services/user_service.h"
#include "internal/storage/repositories/repositories.h"

namespace controllers::testsupport {

// Kept at namespace scope so that tests can use the same secret that auth is built with.
inline constexpr std::string_view kJWTSecret = "test-jwt-secret-of-some-length-000";

class AdminApp {
 public:
  // tweak may change the application's settings before it is built.
  explicit AdminApp(orm::DB& db, const std::function<void(router::Deps&)>& tweak = {})
      : auth(services::AuthService(repositories::UserRepository(db), std::string(kJWTSecret),
                                   std::chrono::hours(1))),
        keys(services::APIKeyService(repositories::APIKeyRepository(db),
                                     repositories::UserRepository(db))),
        users(services::UserService(repositories::UserRepository(db))),
        tenants(services::TenantService(repositories::TenantRepository(db))),
        routes(services::RouteService(repositories::SmtpRouteRepository(db),
                                      repositories::TenantRepository(db))),
        reputation(reputation::New()),
        blocklist(services::BlocklistService(repositories::BlocklistRepository(db), reputation)),
        gateway(std::make_unique<services::GatewayService>(
            db, repositories::TenantRepository(db), repositories::NonceRepository(db),
            repositories::OutboundRepository(db), repositories::BlocklistRepository(db), reputation,
            std::make_shared<pipeline::RateLimiter>(), logging::Logger())),
        submissions(services::SubmissionService(db, repositories::TenantRepository(db), *gateway)),
        mail(mailer::New(db, repositories::TenantRepository(db),
                         repositories::SmtpRouteRepository(db),
                         repositories::OutboundRepository(db), logging::Logger())) {
    // Holds plain pointers: this object keeps owning the services, which therefore have to outlive
    // app_.
    router::Deps d;
    d.Auth = &auth;
    d.APIKeys = &keys;
    d.Users = &users;
    d.System = &system;
    d.Gateway = gateway.get();
    d.Tenants = &tenants;
    d.Routes = &routes;
    d.Submissions = &submissions;
    d.Blocklist = &blocklist;
    d.Mailer = mail.get();
    // Runs after the defaults are filled in and before d is moved away, so tweak can overwrite any
    // of them.
    if (tweak) tweak(d);
    app_ = router::New(std::move(d));
    // Port 0 lets the system pick a free port, which port() reports. Binding comes before the
    // thread starts, so a failure is thrown to whoever builds the object and leaves no thread to
    // join.
    if (auto st = app_->Bind("127.0.0.1", 0); !st) throw std::runtime_error(st.error().text());
    thread_ = std::thread([this] { (void)app_->Serve(); });
  }
  ~AdminApp() {
    // The thread ends only when Serve returns, so the shutdown has to come before the join. It may
    // be the second call, if a test has already used shutdown().
    app_->Shutdown();
    thread_.join();
  }
  // The thread captures this and the router was given member addresses, so the object must stay
  // where it was built; deleting the copies rules out moves as well.
  AdminApp(const AdminApp&) = delete;
  AdminApp& operator=(const AdminApp&) = delete;

  uint16_t port() const { return app_->Port(); }
  // Begins the shutdown; the destructor waits for it.
  void shutdown() { app_->Shutdown(); }

  // Members are initialised in the order declared here. The reputation service has to precede
  // blocklist and gateway, which both receive it, and gateway has to precede submissions, which is
  // built from *gateway.
  services::AuthService auth;
  services::APIKeyService keys;
  services::UserService users;
  services::SystemService system;
  services::TenantService tenants;
  services::RouteService routes;
  std::shared_ptr<reputation::Service> reputation;
  services::BlocklistService blocklist;
  std::unique_ptr<services::GatewayService> gateway;
  services::SubmissionService submissions;
  std::unique_ptr<mailer::Mailer> mail;

 private:
  // Declared after the services and so destroyed before them, while the pointers it was given are
  // still valid.
  std::unique_ptr<router::Application> app_;
  std::thread thread_;
};

}  // namespace controllers::testsupport
