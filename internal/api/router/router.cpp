/*
 * Builds the HTTP application and runs its server. New turns the given services into one App: a
 * global chain of steps, the public form endpoints, the admin API and last the admin interface,
 * with optional groups only if their service was given. The first Bind creates the server, which
 * runs a request inline, in a lane or on an ordinary worker and passes it to the App. Errors from
 * handlers are answered as JSON by the error handler. Serve needs a Bind before it.
 */
#include "internal/api/router/router.h"

#include <algorithm>
#include <thread>

#include "internal/api/public/public.h"
#include "internal/api/router/bindings.h"
#include "internal/api/router/steps.h"
#include "internal/common/textutil.h"
#include "internal/domain/roles.h"
#include "internal/locale/locale.h"
#include "internal/services/gateway_service.h"

namespace router {

namespace {

using server::Handler;

orm::Status api404(server::Ctx&) {
  return orm::fail(server::NewError(404, "unbekannter API-Endpunkt"));
}

orm::Status health(server::Ctx& c) { return c.Send(R"({"status":"ok"})", "application/json"); }

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && server::EqualFold(s.substr(0, prefix.size()), prefix);
}

// Path p without one trailing slash, compared without regard to letter case.
bool pathIs(std::string_view p, std::string_view want) {
  if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return server::EqualFold(p, want);
}

bool isLogin(const server::Request& r) {
  return r.method == "POST" && pathIs(r.path(), "/api/v1/auth/login");
}

// Work that waits on the password hash: the login and the creation of a user.
bool hashesPassword(const server::Request& r) {
  return isLogin(r) || (r.method == "POST" && pathIs(r.path(), "/api/v1/users"));
}

// Work that waits on an SMTP server: the test mail of a route (/api/v1/routes/:id/test).
bool talksToMailServer(const server::Request& r) {
  if (r.method != "POST") return false;
  std::string_view p = r.path();
  if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  constexpr std::string_view prefix = "/api/v1/routes/", suffix = "/test";
  // The path must be longer than prefix and suffix together, 15 + 5 characters, so that at least
  // one character is left for the id. /api/v1/routes/7/test has 21 and gives the id 7;
  // /api/v1/routes/test has 19 and is not taken.
  if (p.size() <= prefix.size() + suffix.size() || !startsWithFold(p, prefix)) return false;
  std::string_view id = p.substr(prefix.size(), p.size() - prefix.size() - suffix.size());
  return server::EqualFold(p.substr(p.size() - suffix.size()), suffix) &&
         id.find('/') == std::string_view::npos;
}

// The transport's refusals of malformed or oversized requests: lines per reason and interval.
constexpr int kTransportRefusalBurst = 1;

using detail::cutForLog;

// Requests that touch neither a database nor a service: the client scripts, the health answer,
// the admin interface's files and refusals. They are answered on the I/O thread. Credentials
// make Authenticate ask the services, so such requests always go to a worker.
bool answeredFromMemory(const server::Request& r) {
  if (r.refusal) return true;
  if (r.method != "GET" && r.method != "HEAD") return false;
  if (!r.header("X-API-Key").empty() || !r.header("Authorization").empty()) return false;
  std::string_view p = r.path();
  if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  for (std::string_view fixed :
       {"/pelorin.js", "/pelorin.min.js", "/pelorin.src.js", "/api/v1/health"})
    if (server::EqualFold(p, fixed)) return true;
  // What lies outside the two APIs goes to the admin interface. The prefix is compared as plain
  // text, so a path like /v1x goes to a worker too, which costs a little time but never blocks the
  // I/O thread.
  return !startsWithFold(p, "/api/v1") && !startsWithFold(p, "/v1");
}

}  // namespace

// A known name's login meets the test of the first two lanes, which is why the known-login lane
// stands before the password-hash lane. app and clock are kept by address, so both must live as
// long as the lanes are in use.
std::vector<server::Options::Lane> detail::Lanes(const server::App& app, const orm::Clock& clock,
                                                 std::shared_ptr<middlewares::LoginWindows> logins,
                                                 std::shared_ptr<logging::Throttle> refusals) {
  auto admit = [a = &app, c = &clock](std::shared_ptr<middlewares::LoginWindows> windows) {
    return [a, c, windows](server::Request& r) {
      // User creation shares the password-hash lane with the logins but has no login window, so it
      // passes null.
      return AdmitToLane(*a, *c, isLogin(r) ? windows : nullptr, r);
    };
  };
  const server::ProxyTrust& trust = app.config().proxy;
  // Argon2id (64 MiB, four threads of its own) takes a good part of a second of the processor, so
  // few hashes run at a time, and most at a lower priority, to keep the processor for
  // everything else; a hash is not begun for a login that would wait more than a few seconds.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return {
      // Names that have logged in successfully since the start have a worker of their own at
      // the normal priority, so that a flood of other names cannot hold them up; their failed
      // attempts are bounded by the per-name window.
      {.workers = 1,
       .takes =
           [logins](const server::Request& r) { return isLogin(r) && logins->NamesKnown(r.body); },
       .queue = kKnownLoginQueue,
       .maxWait = kHashMaxWait,
       .admit = admit(logins),
       .refused = LaneRefusalLog(refusals, trust, "known-login")},
      {.workers = std::max(1, cores / 8),
       .takes = hashesPassword,
       .niceness = 10,
       .maxWait = kHashMaxWait,
       .admit = admit(logins),
       .refused = LaneRefusalLog(refusals, trust, "password-hash")},
      // Test mails mostly wait on their peer.
      {.workers = kTestMailWorkers,
       .takes = talksToMailServer,
       .admit = admit(nullptr),
       .refused = LaneRefusalLog(refusals, trust, "test-mail")},
  };
}

// An entry is a keyword in any letter case, a prefix with a slash or a single address; blank
// entries and those that do not parse are left out. With an empty list the result stays as
// constructed and the header name is not looked at.
server::ProxyTrust trustProxyConfig(const std::vector<std::string>& entries,
                                    const std::string& header) {
  server::ProxyTrust t;
  if (entries.empty()) return t;
  t.enabled = true;
  t.header = header.empty() ? "X-Forwarded-For" : header;
  for (const auto& e : entries) {
    std::string_view v = common::TrimSpace(e);
    if (v.empty()) continue;
    std::string kw = common::ToLower(v);
    if (kw == "private") {
      t.privateRanges = true;
    } else if (kw == "loopback") {
      t.loopback = true;
    } else if (kw == "link-local" || kw == "linklocal") {
      t.linkLocal = true;
    } else if (v.find('/') != std::string_view::npos) {
      if (auto p = common::ParsePrefix(v)) t.proxies.push_back(*p);
    } else if (auto ip = common::ParseIP(v)) {
      auto a = ip->unmap();
      t.proxies.emplace_back(a, a.is4() ? 32 : 128);
    }
  }
  return t;
}

// Only the text of a status error reaches the client; another error becomes a 500 with a fixed
// message, so its details stay out of the answer.
void jsonErrorHandler(server::Ctx& c, const orm::Error& err) {
  int status = 500;
  std::string message = "interner Serverfehler";
  if (const orm::Error* se = server::FindStatusError(err)) {
    status = server::StatusCodeOf(*se);
    message = se->text();
  }
  orm::ojson j = orm::ojson::object();
  j["error"] = message;
  c.Status(status);
  // The JSON is written uncompressed, so an encoding announced by an earlier step would make the
  // client misread it.
  c.res().del("Content-Encoding");
  (void)c.JSON(j);
}

// deps moves into the application first and d refers to the copy there, so pointers into it stay
// valid as long as the application lives. The services behind its raw pointers belong to the
// caller and must live longer.
std::unique_ptr<Application> New(Deps deps) {
  std::unique_ptr<Application> a(new Application());
  a->deps_ = std::move(deps);
  // Taking the gateway's clock keeps the login windows, the rate limit and the gateway on the same
  // time.
  if (!a->deps_.Clock)
    a->deps_.Clock = a->deps_.Gateway ? &a->deps_.Gateway->clock() : &orm::systemClock();
  const Deps& d = a->deps_;

  const logging::Logger logger = d.Logger ? *d.Logger : logging::Default();
  server::Config cfg;
  // Every answer of 500 logs its cause once; the client sees only the error body. A refusal of
  // the transport's own was logged there.
  cfg.errorHandler = [logger](server::Ctx& c, const orm::Error& err) {
    const orm::Error* se = server::FindStatusError(err);
    // An error without a status counts as 500 and is logged; a 403 or 404 is not.
    if ((!se || server::StatusCodeOf(*se) >= 500) && !c.req().refusal)
      logger.Error(locale::T("anfrage fehlgeschlagen", "request failed"),
                   {{"method", cutForLog(c.Method())},
                    {"path", cutForLog(c.Path())},
                    {"status", se ? server::StatusCodeOf(*se) : 500},
                    {"error", cutForLog(err.text())}});
    jsonErrorHandler(c, err);
  };
  cfg.proxy = trustProxyConfig(d.TrustedProxies, d.ProxyHeader);
  cfg.beforeRefusal = [](server::Ctx& c) {
    middlewares::ApplySecurityHeaders(c);
    // Only the API's lanes refuse with 503, and no API answer is to be stored.
    if (c.req().refusal == 503) c.Set("Cache-Control", "no-store");
  };
  a->app_ = std::make_unique<server::App>(std::move(cfg));
  server::App& app = *a->app_;

  // Services that were not given are passed on as null. The routes for tenants, mail routes and
  // the blocklist are added below only if their service is there; the submission routes depend on
  // d.Tenants.
  controllers::Handlers ctl =
      controllers::New(controllers::Services{d.Auth, d.APIKeys, d.Users, d.System, d.Tenants,
                                             d.Submissions, d.Routes, d.Mailer, d.Blocklist});

  // Global chain, in this order.
  app.Use(detail::Recover());
  app.Use(detail::Compress());
  if (d.AccessLog)
    app.Use(middlewares::AccessLog(d.Logger ? *d.Logger : logging::Default(), *d.Clock));
  app.Use(middlewares::SecurityHeaders());
  // The limit comes before Authenticate, so a key over its rate can be refused before the key
  // service is asked.
  app.Use(middlewares::APIKeyRateLimit(d.APIKeyRateLimitPerMinute, *d.Clock));
  // A request without credentials passes this step, as the public endpoints need no user; the
  // guards on the routes decide later.
  app.Use(middlewares::Authenticate(detail::KeyCheckOf(d.APIKeys), detail::TokenCheckOf(d.Auth)));

  // Public form endpoints and the client script.
  if (d.Gateway) {
    auto pub = std::make_shared<publicapi::PublicController>(*d.Gateway);
    app.Use("/v1", {detail::NoStore(), [pub](server::Ctx& c) { return pub->CORS(c); }});
    app.Get("/v1/challenge", {[pub](server::Ctx& c) { return pub->Challenge(c); }});
    app.Post("/v1/submit", {[pub](server::Ctx& c) { return pub->Submit(c); }});
    app.Options("/v1/submit", {[](server::Ctx&) -> orm::Status { return {}; }});

    const server::FileTree& scripts = publicapi::ClientScripts();
    // The files are prepared once here, not per request, and /pelorin.js and /pelorin.min.js share
    // one prepared copy. Both names must be in the script tree.
    auto compact = std::make_shared<const detail::ServedFile>(detail::PrepareFile(
        scripts.Find("pelorin.min.js")->data, "application/javascript; charset=utf-8"));
    auto source = std::make_shared<const detail::ServedFile>(detail::PrepareFile(
        scripts.Find("pelorin.src.js")->data, "application/javascript; charset=utf-8"));
    app.Get("/pelorin.js", {detail::ScriptHandler(compact)});
    app.Get("/pelorin.min.js", {detail::ScriptHandler(compact)});
    app.Get("/pelorin.src.js", {detail::ScriptHandler(source)});
  }

  // Admin REST API.
  using middlewares::RequirePermission;
  app.Use("/api/v1", {detail::NoStore()});
  app.Get("/api/v1/health", {health});
  app.Get("/api/v1/system/info", {ctl.SystemInfo});
  // Kept in the application because bind() gives the same windows to the lanes: admission there
  // and the step before the handler must count the same attempts.
  a->logins_ = std::make_shared<middlewares::LoginWindows>(d.LoginMaxAttempts, *d.Clock);
  app.Post("/api/v1/auth/login", {a->logins_->Step(), ctl.AuthLogin});
  app.Get("/api/v1/auth/me", {middlewares::RequireAuth(), ctl.AuthMe});

  // The guard stands before its handler in the list and ends the request if the permission is
  // lacking. Changing roles asks for the roles permission, not for the one to write users.
  app.Get("/api/v1/users", {RequirePermission(domain::PermUsersRead), ctl.UserList});
  app.Get("/api/v1/users/:id", {RequirePermission(domain::PermUsersRead), ctl.UserGet});
  app.Post("/api/v1/users", {RequirePermission(domain::PermUsersWrite), ctl.UserCreate});
  app.Put("/api/v1/users/:id/roles",
          {RequirePermission(domain::PermRolesWrite), ctl.UserUpdateRoles});
  app.Delete("/api/v1/users/:id", {RequirePermission(domain::PermUsersWrite), ctl.UserDelete});
  app.Get("/api/v1/roles", {RequirePermission(domain::PermRolesRead), ctl.UserListRoles});

  // A guard set with Use covers the whole prefix, so the routes below name none of their own.
  app.Use("/api/v1/apikeys", {RequirePermission(domain::PermAPIKeysManage)});
  app.Get("/api/v1/apikeys", {ctl.APIKeyList});
  app.Post("/api/v1/apikeys", {ctl.APIKeyCreate});
  app.Delete("/api/v1/apikeys/:id", {ctl.APIKeyRevoke});

  if (d.Tenants) {
    app.Get("/api/v1/tenants", {RequirePermission(domain::PermTenantsRead), ctl.TenantList});
    app.Get("/api/v1/tenants/:id", {RequirePermission(domain::PermTenantsRead), ctl.TenantGet});
    app.Post("/api/v1/tenants", {RequirePermission(domain::PermTenantsWrite), ctl.TenantCreate});
    app.Put("/api/v1/tenants/:id", {RequirePermission(domain::PermTenantsWrite), ctl.TenantUpdate});
    app.Post("/api/v1/tenants/:id/active",
             {RequirePermission(domain::PermTenantsWrite), ctl.TenantSetActive});
    app.Post("/api/v1/tenants/:id/rotate-secret",
             {RequirePermission(domain::PermTenantsWrite), ctl.TenantRotateSecret});
    app.Delete("/api/v1/tenants/:id",
               {RequirePermission(domain::PermTenantsWrite), ctl.TenantDelete});
    app.Get("/api/v1/tenants/:id/submissions",
            {RequirePermission(domain::PermSubmissionsRead), ctl.SubmissionList});
    app.Get("/api/v1/tenants/:id/submissions/:sid",
            {RequirePermission(domain::PermSubmissionsRead), ctl.SubmissionGet});
    app.Get("/api/v1/tenants/:id/submissions/:sid/history",
            {RequirePermission(domain::PermSubmissionsRead), ctl.SubmissionHistory});
    // Releasing and discarding ask for the quarantine permission; the one to read submissions is
    // not enough.
    app.Post("/api/v1/tenants/:id/submissions/:sid/release",
             {RequirePermission(domain::PermQuarantineManage), ctl.SubmissionRelease});
    app.Post("/api/v1/tenants/:id/submissions/:sid/discard",
             {RequirePermission(domain::PermQuarantineManage), ctl.SubmissionDiscard});
    app.Get("/api/v1/tenants/:id/stats",
            {RequirePermission(domain::PermSubmissionsRead), ctl.SubmissionStats});
    app.Get("/api/v1/stats/traffic",
            {RequirePermission(domain::PermSubmissionsRead), ctl.SubmissionTraffic});
  }

  if (d.Routes) {
    app.Get("/api/v1/routes", {RequirePermission(domain::PermRoutesRead), ctl.RouteList});
    app.Post("/api/v1/routes", {RequirePermission(domain::PermRoutesWrite), ctl.RouteCreate});
    app.Put("/api/v1/routes/:id", {RequirePermission(domain::PermRoutesWrite), ctl.RouteUpdate});
    app.Delete("/api/v1/routes/:id", {RequirePermission(domain::PermRoutesWrite), ctl.RouteDelete});
    app.Post("/api/v1/routes/:id/test",
             {RequirePermission(domain::PermRoutesWrite), ctl.RouteTest});
  }

  if (d.Blocklist) {
    app.Use("/api/v1/blocklist", {RequirePermission(domain::PermBlocklistManage)});
    app.Get("/api/v1/blocklist", {ctl.BlocklistList});
    app.Post("/api/v1/blocklist", {ctl.BlocklistCreate});
    app.Delete("/api/v1/blocklist/:id", {ctl.BlocklistDelete});
  }

  // Has to follow the API routes and precede the catch-all of the admin interface, so that an
  // unknown API path is answered with a JSON 404 and not with the start page.
  app.Use("/api/v1", {api404});

  // The admin interface, with its start page for every path without a file.
  if (d.FrontendFS)
    app.Get("/*", {detail::AssetCacheStep(), detail::FrontendHandler(*d.FrontendFS)});

  return a;
}

// Asks the server to stop but does not wait for Serve, so a thread inside Serve has to be joined
// before the application is destroyed.
Application::~Application() { Shutdown(); }

orm::Status Application::Bind(const std::string& host, uint16_t port) {
  return bind(host, port, std::nullopt);
}

// Creates the server on the first call; later calls use that one with the options it was given. A
// listener passed in is handed to the server, otherwise Listen works from the host and port
// options.
orm::Status Application::bind(const std::string& host, uint16_t port,
                              std::optional<server::Listener> listener) {
  server::Server* srv;
  {
    // The mutex covers creating the server, not Listen or Serve: Serve blocks while the server
    // runs, and Shutdown and Port need the mutex meanwhile.
    std::lock_guard lock(mu_);
    if (!server_) {
      server::Options o;
      o.host = host;
      o.port = port;
      o.bodyLimit = kBodyLimit;
      o.readTimeout = kReadTimeout;
      o.writeTimeout = kWriteTimeout;
      o.idleTimeout = kIdleTimeout;
      o.runsInline = answeredFromMemory;
      const logging::Logger logger = deps_.Logger ? *deps_.Logger : logging::Default();
      o.acceptFailed = [logger](const std::string& what, uint64_t count) {
        logger.Error(
            locale::T("verbindung annehmen fehlgeschlagen", "accepting a connection failed"),
            {{"error", what}, {"count", count}});
      };
      o.fault = [logger](const std::string& what, uint64_t count) {
        logger.Error(
            locale::T("verbindung wegen eines fehlers beendet", "connection ended by a fault"),
            {{"error", cutForLog(what)}, {"count", count}});
      };
      // A line per reason, then a summary of the alike ones, so that a flood of broken requests
      // shows in the log at a bounded cost.
      auto refusals = std::make_shared<logging::Throttle>(logger, kTransportRefusalBurst,
                                                          kRefusalLogInterval, *deps_.Clock);
      o.refused = [refusals](int status, const std::string& reason) {
        refusals->Log(logging::Level::Warn, reason,
                      locale::T("anfrage abgewiesen", "request refused"),
                      {{"status", status}, {"reason", reason}});
      };
      o.clock = deps_.Clock;
      o.lanes = detail::Lanes(*app_, *deps_.Clock, logins_,
                              std::make_shared<logging::Throttle>(
                                  logger, kRefusalLogBurst, kRefusalLogInterval, *deps_.Clock));
      server_ = std::make_unique<server::Server>(
          o, [app = app_.get()](server::Request& req, server::Response& res) {
            app->Serve(req, res);
          });
      // A Shutdown that came before the server existed is passed on now, so it is not lost.
      if (shutdown_) server_->Shutdown();
    }
    srv = server_.get();
  }
  return listener ? srv->Listen(std::move(*listener)) : srv->Listen();
}

orm::Status Application::Serve() {
  server::Server* srv;
  {
    std::lock_guard lock(mu_);
    if (!server_) return orm::fail(orm::Error("http: Serve vor Bind"));
    srv = server_.get();
  }
  return srv->Serve();
}

orm::Status Application::Serve(server::Listener listener) {
  // Read before the call below, because the listener is moved from there and the order in which
  // arguments are evaluated is not fixed.
  const uint16_t port = listener.port();
  if (auto st = bind("", port, std::move(listener)); !st) return st;
  return Serve();
}

orm::Status Application::Listen(const std::string& host, uint16_t port) {
  if (auto st = Bind(host, port); !st) return st;
  return Serve();
}

// Gives 0 before Bind; after a Bind to port 0 it gives the port the system chose.
uint16_t Application::Port() const {
  std::lock_guard lock(mu_);
  return server_ ? server_->port() : 0;
}

// May come from another thread while Serve blocks, or before Bind, and the destructor calls it
// again. bind() creates the server under the same mutex, so the server either exists here and is
// told directly, or bind() sees the flag later.
void Application::Shutdown() {
  std::lock_guard lock(mu_);
  shutdown_ = true;
  if (server_) server_->Shutdown();
}

}  // namespace router
