#pragma once
// The one HTTP application of the process: built by New from Deps, with the global chain, the
// public form group, the client scripts, the admin REST group and its guards, the API 404 and
// the admin interface with its start-page fallback.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/controllers/controllers.h"
#include "internal/api/middlewares/middlewares.h"
#include "internal/api/server/app.h"
#include "internal/api/server/files.h"
#include "internal/api/server/server.h"
#include "internal/logging/logging.h"
#include "orm/base/clock.h"

namespace services {
class GatewayService;
}  // namespace services

namespace router {

// Filled by the program entry; New copies it. The services are not owned and must outlive the
// application. Gateway, Tenants, Routes, Blocklist and FrontendFS may be null: their routes are
// then left out.
struct Deps {
  services::AuthService* Auth = nullptr;
  services::APIKeyService* APIKeys = nullptr;
  services::UserService* Users = nullptr;
  services::SystemService* System = nullptr;
  services::GatewayService* Gateway = nullptr;
  services::TenantService* Tenants = nullptr;
  services::RouteService* Routes = nullptr;
  services::SubmissionService* Submissions = nullptr;
  services::BlocklistService* Blocklist = nullptr;
  mailer::Mailer* Mailer = nullptr;
  const server::FileTree* FrontendFS = nullptr;
  std::optional<logging::Logger> Logger;  // the process's default logger when absent
  bool AccessLog = false;
  int APIKeyRateLimitPerMinute = 0;
  int LoginMaxAttempts = 0;
  std::vector<std::string> TrustedProxies;
  std::string ProxyHeader;
  // The clock of the rate windows and the access log (its steady scale); must outlive the
  // application. The gateway's (the database handle's) unless set, without one the system's.
  const orm::Clock* Clock = nullptr;
};

// The application's fixed settings.
inline constexpr std::size_t kBodyLimit = 1 << 20;
inline constexpr auto kReadTimeout = std::chrono::seconds(15);
inline constexpr auto kWriteTimeout = std::chrono::seconds(60);
inline constexpr auto kIdleTimeout = std::chrono::seconds(90);
inline constexpr std::string_view kAppName = "Vantrel Pelorin";
// Test mails that may wait on their SMTP servers at the same time; more wait their turn.
inline constexpr int kTestMailWorkers = 4;
// A login or a new user waits at most this long for its password hash (from its arrival to its
// answer, as far as the lane can tell ahead); one expected to wait longer is refused with 503.
inline constexpr auto kHashMaxWait = std::chrono::seconds(3);
// Logins of names that have logged in before that may wait for their lane's one worker.
inline constexpr std::size_t kKnownLoginQueue = 16;
// Refusals of the lanes logged per reason and interval; the rest are summarised.
inline constexpr int kRefusalLogBurst = 5;
inline constexpr auto kRefusalLogInterval = std::chrono::seconds(10);

class Application {
 public:
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  ~Application();

  // Listens on host:port (IPv4; "::" means every IPv4 address) and serves until Shutdown; no
  // error after an orderly shutdown.
  orm::Status Listen(const std::string& host, uint16_t port);
  // The two halves of Listen: Bind opens the socket (Port then gives the bound port, useful with
  // port 0), Serve serves until Shutdown.
  orm::Status Bind(const std::string& host, uint16_t port);
  orm::Status Serve();
  // Serves on a socket opened beforehand until Shutdown.
  orm::Status Serve(server::Listener listener);
  uint16_t Port() const;
  // Stops accepting, finishes the requests in progress and closes idle connections; Listen and
  // Serve then return. Safe from any thread, also before listening.
  void Shutdown();

  // Runs one request through the application without the transport.
  void Handle(server::Request& req, server::Response& res) const { app_->Serve(req, res); }

 private:
  friend std::unique_ptr<Application> New(Deps deps);
  Application() = default;
  orm::Status bind(const std::string& host, uint16_t port,
                   std::optional<server::Listener> listener);

  Deps deps_;
  std::unique_ptr<server::App> app_;
  std::shared_ptr<middlewares::LoginWindows> logins_;
  mutable std::mutex mu_;
  std::unique_ptr<server::Server> server_;  // guarded by mu_ (made once)
  bool shutdown_ = false;                   // guarded by mu_
};

// Builds the application. It never fails; it reads no file and touches no database.
std::unique_ptr<Application> New(Deps deps);

// Proxy trust from the trusted_proxies entries: the keywords "private", "loopback" and
// "link-local" (or "linklocal"), in any letter case, and IP addresses or CIDR ranges.
server::ProxyTrust trustProxyConfig(const std::vector<std::string>& entries,
                                    const std::string& header);

// Writes {"error": message}: a status error's status and text, else 500 "interner
// Serverfehler".
void jsonErrorHandler(server::Ctx& c, const orm::Error& err);

// The admin interface's built files compiled into the program (its dist tree), or null when the
// build had none.
const server::FileTree* EmbeddedAdminInterface();

}  // namespace router
