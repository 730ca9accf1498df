#include "cmd/app/run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>

#include "cmd/app/entry.h"
#include "internal/altcha/altcha.h"
#include "internal/api/router/router.h"
#include "internal/api/server/server.h"
#include "internal/config/config.h"
#include "internal/crowdsec/crowdsec.h"
#include "internal/demo/seed.h"
#include "internal/demo/sink.h"
#include "internal/locale/locale.h"
#include "internal/mailer/mailer.h"
#include "internal/pipeline/ratelimit.h"
#include "internal/pipeline/threat.h"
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
#include "internal/storage/database.h"
#include "internal/storage/repositories/repositories.h"
#include "internal/storage/seed.h"
#include "internal/version/version.h"
#include "internal/watchdog/watchdog.h"
#include "internal/worker/runner.h"
#include "orm/sql/driver.h"

namespace app {

using locale::T;

namespace {

// Runs a function when the scope ends, whatever the way out.
class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> f) : f_(std::move(f)) {}
  ~ScopeExit() {
    if (f_) f_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  std::function<void()> f_;
};

// The SQLite file of the configuration; empty for PostgreSQL and for ":memory:".
std::string sqliteFile(const config::Config& cfg, const std::string& dataDir) {
  if (!cfg.DatabaseDSN.empty() || cfg.DatabasePath == ":memory:") return "";
  const std::string& p = cfg.DatabasePath;
  if (p.starts_with("/")) return p;
  return (std::filesystem::path(dataDir) / p).lexically_normal().string();
}

std::shared_ptr<const orm::Driver> chooseDriver(const config::Config& cfg,
                                                const std::string& dataDir) {
  if (!cfg.DatabaseDSN.empty()) return orm::Postgres(cfg.DatabaseDSN);
  if (cfg.DatabasePath == ":memory:") return orm::SQLite(cfg.DatabasePath);
  return orm::SQLite(sqliteFile(cfg, dataDir));
}

// A missing database file is made empty and owner-only before SQLite makes it with the umask's
// mode: it holds password hashes and sealed route passwords, and SQLite gives its journal files
// the same mode. An existing file keeps the mode it has.
orm::Status createOwnerOnly(const std::string& path) {
  if (path.empty()) return {};
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EEXIST) return {};
  return orm::fail(
      orm::Error(fmt::format("datenbankdatei anlegen: {}: {}", path, std::strerror(errno))));
}

// Asked before a new encryption_key is written: a database that holds values sealed with the
// old key must not get a new one. Only reads; a SQLite file that does not exist holds nothing.
config::KeyGuard refuseNewKeyForSealedData(const std::string& dataDir) {
  return [dataDir](const config::Config& cfg) -> orm::Status {
    const std::string file = sqliteFile(cfg, dataDir);
    if (cfg.DatabaseDSN.empty() && (file.empty() || !std::filesystem::exists(file))) return {};
    auto sealed =
        storage::HoldsSealedValues(orm::Context::Background(), chooseDriver(cfg, dataDir));
    if (!sealed) return orm::fail(sealed.error());
    if (*sealed) return orm::fail(storage::ErrKeyMissing);
    return {};
  };
}

// Waits for SIGINT or SIGTERM (blocked in every thread since main began, so one that came early is
// still pending); the first one shuts the service down, later ones are taken and ignored. Only the
// HTTP server is stopped here: the background tasks are cancelled once its requests in progress
// have finished, so none of those requests meets a stopped task. `stopping` is told at once, so
// the service manager hears of the shutdown while requests are still being waited for.
std::jthread startSignalTask(logging::Logger logger, router::Application& app,
                             std::shared_ptr<std::stop_source> stopping) {
  return std::jthread([logger, &app, stopping](std::stop_token stop) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    bool first = true;
    const timespec tick{0, 100'000'000};
    while (!stop.stop_requested()) {
      if (sigtimedwait(&set, nullptr, &tick) < 0) continue;
      if (!first) continue;
      first = false;
      logger.Info(T("beende Server ...", "shutting down server ..."));
      stopping->request_stop();
      app.Shutdown();
    }
  });
}

// A port that is taken or reserved is the usual reason a start cannot listen: say where another
// one is chosen.
orm::Error withPortHint(const orm::Error& err) {
  const auto* code = err.detail<std::error_code>();
  if (!code || (*code != std::errc::address_in_use && *code != std::errc::permission_denied))
    return err;
  return orm::Error(
      err.text() + std::string(T(" — anderen Port wählen: port in config.json oder PELORIN_PORT",
                                 " — choose another port: port in config.json or PELORIN_PORT")),
      err);
}

}  // namespace

void blockShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

orm::Result<std::shared_ptr<crowdsec::Client>> startThreatReporting(
    const orm::Context& ctx, const config::Config& cfg, services::GatewayService& gateway,
    const logging::Logger& logger) {
  const auto& cs = cfg.CrowdSec;
  orm::Duration ban = cs.BanDurationOrDefault();
  auto client = crowdsec::New(logger, cs.LAPIURL, cs.MachineID, cs.Password, cs.Origin, cs.Scenario,
                              cs.DecisionType, ban, cs.InsecureSkipVerify);
  if (!client) return orm::fail(client.error());
  std::shared_ptr<crowdsec::Client> reporter(std::move(*client));
  reporter->Start(ctx);
  int threshold = cs.ScoreThreshold < 1           ? 100
                  : cs.ScoreThreshold > INT32_MAX ? INT32_MAX
                                                  : static_cast<int>(cs.ScoreThreshold);
  gateway.SetThreatDetection(pipeline::NewThreatTracker(cs.Window(), threshold, ban), reporter);
  logger.Info(T("crowdsec-meldung aktiv", "crowdsec reporting active"),
              {{"lapi", cs.LAPIURL},
               {"threshold", cs.ScoreThreshold},
               {"window", cs.Window()},
               {"ban_duration", ban}});
  return reporter;
}

orm::Status run(const Flags& flags, std::optional<logging::Logger>& loggerOut) {
  auto dataDir = resolveDataDir(flags.data);
  if (!dataDir) return orm::fail(dataDir.error());
  std::string configPath = flags.config.empty()
                               ? (std::filesystem::path(*dataDir) / "config.json").string()
                               : flags.config;
  std::vector<std::string> unknownKeys;
  auto loaded =
      config::LoadFrom(configPath, std::cout, refuseNewKeyForSealedData(*dataDir), &unknownKeys);
  if (!loaded) return orm::fail(loaded.error());
  config::Config& cfg = *loaded;
  if (auto st = applyEnvOverrides(cfg, processEnv); !st) return st;
  logging::Logger logger = logging::Setup(cfg.LogLevel, flags.debug);
  loggerOut = logger;
  // A misspelt key leaves its setting at the default, which may be another database.
  if (!unknownKeys.empty())
    logger.Warn(T("config: unbekannte schlüssel in config.json werden ignoriert",
                  "config: unknown keys in config.json are ignored"),
                {{"keys", fmt::format("{}", fmt::join(unknownKeys, ", "))}, {"file", configPath}});
  // The address is claimed before anything is stored: a start that could not serve ends here,
  // before it has seeded the first admin and shown its password, which no later start shows
  // again. Connections wait in the backlog until the application serves them.
  auto listener = server::Listener::Open(cfg.Host, static_cast<uint16_t>(cfg.Port));
  if (!listener) return orm::fail(withPortHint(listener.error()));

  auto key = cfg.EncryptionKeyBytes();
  if (!key) return orm::fail(key.error());
  if (auto st = createOwnerOnly(sqliteFile(cfg, *dataDir)); !st) return st;
  auto driver = chooseDriver(cfg, *dataDir);
  auto [rootCtx, rootStop] = orm::Context::Background().withCancel();
  // Ends when the shutdown begins (or with the root context): the watchdog's context.
  auto [servingCtx, stopping] = rootCtx.withCancel();

  // Shutdown runs in reverse order of what follows: the HTTP server has stopped when Serve
  // returns; then the root context is cancelled, every task is joined, and only then is the
  // database closed, so no task ever touches a closed handle.
  auto opened = storage::Open(rootCtx, driver, *key);
  if (!opened) return orm::fail(opened.error());
  std::unique_ptr<orm::DB> db = std::move(*opened);
  ScopeExit closeDB([&] {
    if (auto st = db->Close(); !st)
      logger.Error(T("datenbank schließen fehlgeschlagen", "closing the database failed"),
                   {{"error", st.error()}});
  });

  auto seeded = storage::Seed(rootCtx, *db, cfg);
  if (!seeded) return orm::fail(seeded.error());
  // Set after the first start, the password would otherwise be taken for a way to reset it.
  if (!*seeded && !cfg.AdminInitialPassword.empty())
    logger.Warn(T("admin_initial_password gilt nur beim ersten start und wurde nicht verwendet",
                  "admin_initial_password applies only to the first start and was not used"));

  repositories::UserRepository users(*db);
  repositories::APIKeyRepository apiKeys(*db);
  repositories::TenantRepository tenants(*db);
  repositories::SmtpRouteRepository routes(*db);
  repositories::NonceRepository nonces(*db);
  repositories::OutboundRepository outbound(*db);
  repositories::BlocklistRepository blocklist(*db);

  auto reputation = std::make_shared<reputation::Service>();

  auto auth = services::AuthService(users, cfg.JWTSecret, cfg.AccessTokenTTL());
  auto userService = services::UserService(users);
  auto apiKeyService = services::APIKeyService(apiKeys, users);
  auto system = services::SystemService();
  std::shared_ptr<pipeline::RateLimiter> limiter = pipeline::NewRateLimiter();
  auto gateway = std::make_unique<services::GatewayService>(*db, tenants, nonces, outbound,
                                                            blocklist, reputation, limiter, logger,
                                                            cfg.IPHashSaltOrDefault());

  if (auto verifier = altcha::NewClient(cfg.Altcha.URL, cfg.Altcha.Token,
                                        std::chrono::seconds(cfg.Altcha.TimeoutSeconds))) {
    gateway->MitAltcha(std::move(verifier));
    logger.Info("altcha eingerichtet", {{"url", cfg.Altcha.URL}});
  }

  auto tenantService = services::TenantService(tenants);
  auto routeService = services::RouteService(routes, tenants);
  auto submissions = services::SubmissionService(*db, tenants, *gateway);
  auto blocklistService = services::BlocklistService(blocklist, reputation);
  auto mail = mailer::New(*db, tenants, routes, outbound, logger);

  // Tasks, each stopped and joined before the database closes (declared after it).
  std::shared_ptr<crowdsec::Client> reporter;
  std::unique_ptr<demo::Sink> sink;
  std::unique_ptr<worker::Runner> runner;
  std::unique_ptr<router::Application> application;
  std::jthread signalTask, watchdogTask;
  ScopeExit cancelRoot([&] { rootStop->request_stop(); });

  if (cfg.CrowdSec.Enabled) {
    auto started = startThreatReporting(rootCtx, cfg, *gateway, logger);
    if (!started) return orm::fail(started.error());
    reporter = std::move(*started);
  }

  if (auto st = blocklistService.Sync(rootCtx); !st) return st;

  if (flags.demo) {
    std::string mailDir = (std::filesystem::path(*dataDir) / "demo-mails").string();
    auto started = demo::StartSink(rootCtx, mailDir, 2525, logger);
    if (!started) {
      logger.Warn(T("demo: port 2525 belegt, weiche auf automatischen port aus",
                    "demo: port 2525 in use, falling back to automatic port"),
                  {{"error", started.error()}});
      started = demo::StartSink(rootCtx, mailDir, 0, logger);
      if (!started) return orm::fail(started.error());
    }
    sink = std::move(*started);
    if (auto st = demo::Seed(rootCtx, tenantService, routeService, *sink,
                             fmt::format("http://localhost:{}", cfg.Port));
        !st)
      return st;
  }

  runner = worker::New(*db, *mail, tenants, nonces, outbound, reputation, logger);
  runner->Start(rootCtx);

  router::Deps deps;
  deps.Auth = &auth;
  deps.APIKeys = &apiKeyService;
  deps.Users = &userService;
  deps.System = &system;
  deps.Gateway = gateway.get();
  deps.Tenants = &tenantService;
  deps.Routes = &routeService;
  deps.Submissions = &submissions;
  deps.Blocklist = &blocklistService;
  deps.Mailer = mail.get();
  deps.FrontendFS = router::EmbeddedAdminInterface();
  deps.Logger = logger;
  deps.AccessLog = cfg.AccessLog;
  deps.APIKeyRateLimitPerMinute =
      static_cast<int>(std::clamp<int64_t>(cfg.APIKeyRateLimitPerMinute, INT32_MIN, INT32_MAX));
  deps.LoginMaxAttempts =
      static_cast<int>(std::clamp<int64_t>(cfg.LoginMaxAttempts, INT32_MIN, INT32_MAX));
  deps.TrustedProxies = cfg.TrustedProxies;
  deps.ProxyHeader = cfg.ProxyHeader;
  application = router::New(std::move(deps));

  signalTask = startSignalTask(logger, *application, stopping);

  std::vector<watchdog::SelfCheck> checks{{"http", httpSelfCheck(cfg)},
                                          {"db", [&users](const orm::Context& ctx) -> orm::Status {
                                             auto n = users.Count(ctx);
                                             if (!n) return orm::fail(n.error());
                                             return {};
                                           }}};
  watchdogTask =
      std::jthread([servingCtx, logger, checks] { watchdog::Run(servingCtx, logger, checks); });

  logger.Info(T("Vantrel Pelorin gestartet", "Vantrel Pelorin started"),
              {{"version", version::String()},
               {"address", fmt::format("http://{}:{}", cfg.Host, cfg.Port)},
               {"log_level", cfg.LogLevel},
               {"database", driver->Describe()}});

  auto served = application->Serve(std::move(*listener));
  // A failure to serve also ends the tasks started meanwhile.
  application->Shutdown();
  return served;
}

}  // namespace app
