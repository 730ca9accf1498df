/*
 * Checks the assembled application from outside and the router's steps one by one. Many tests
 * build Deps, start a Running server on a loopback port and compare real HTTP answers or log text
 * with expected values. Others skip the transport: they fill a Request, pass it to an App, a lane
 * or the error handler, and read the Response. A global test environment opens one SQLite database
 * and one gateway before the tests run, and fullDeps hands that gateway to each application. Tests
 * of time limits pass a manual clock, so a window passes by advancing it and nothing sleeps.
 */
#include "internal/api/router/router.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <tuple>

#include "internal/api/public/public.h"
#include "internal/api/router/steps.h"
#include "internal/api/server/client_testing.h"
#include "internal/locale/locale_testing.h"
#include "internal/pipeline/token.h"
#include "internal/services/gateway_service.h"
#include "internal/storage/database.h"
#include "internal/storage/repositories/repositories.h"
#include "orm/base/clock.h"
#include "orm/sql/driver.h"

namespace router {
namespace {

using namespace std::chrono_literals;
using server::testsupport::ClientResponse;
using server::testsupport::Conn;
using server::testsupport::Do;
using server::testsupport::RawRequest;

// A small admin interface tree.
const server::FileTree& testTree() {
  // The root index.html is the start page that unknown paths fall back to, docs/index.html answers
  // for its directory, and the assets entry is there for the long cache lifetime. Changing a text
  // here means changing the expected bodies in the route table below.
  static const server::EmbeddedFile files[] = {
      {"index.html", "<!doctype html><title>Start</title>", "text/html; charset=utf-8"},
      {"robots.txt", "User-agent: *\nDisallow: /\n", "text/plain; charset=utf-8"},
      {"assets/app.js", "console.log('app');", "text/javascript; charset=utf-8"},
      {"docs/index.html", "<p>docs</p>", "text/html; charset=utf-8"},
  };
  // Static like the array it is built from, so the pointer fullDeps puts into Deps stays valid for
  // as long as any application runs.
  static const server::FileTree tree(files);
  return tree;
}

// The application on a free loopback port.
class Running {
 public:
  // Binds before the thread starts, so port() already gives the real port when the constructor
  // returns, and a client may connect even if Serve has not been reached yet. A failed Bind throws
  // while no thread exists, so there is nothing to join.
  explicit Running(Deps d) : app_(New(std::move(d))) {
    if (auto st = app_->Bind("127.0.0.1", 0); !st) throw std::runtime_error(st.error().text());
    thread_ = std::thread([this] { (void)app_->Serve(); });
  }
  // Shutdown has to come first: Serve returns because of it, and join would otherwise wait
  // forever. Once the destructor is done the server writes no more, which is why tests that read a
  // log stream keep their Running in an inner scope.
  ~Running() {
    app_->Shutdown();
    thread_.join();
  }
  // Asks the application each time; Bind was given port 0, so the number differs from run to run.
  uint16_t port() const { return app_->Port(); }
  ClientResponse get(std::string target, std::vector<std::string> headers = {}) {
    return Do(port(), "GET", target, headers);
  }
  ClientResponse call(std::string method, std::string target, std::vector<std::string> headers = {},
                      std::string body = {}) {
    return Do(port(), method, target, headers, body);
  }

 private:
  std::unique_ptr<Application> app_;
  std::thread thread_;
};

// Stands in for the admin services, whose presence alone shapes the table; these tests never
// get past the guards in front of their handlers.
template <class T>
T* present() {
  // One byte for each T, whose address serves as a pointer that is not null. There is no T behind
  // it, so a test that gets through the guards to such a handler needs a real service here.
  static char dummy;
  return reinterpret_cast<T*>(&dummy);
}

// A real gateway over a fresh SQLite database, shared by the tests of this file; it knows no
// site, so it refuses every challenge and submission.
class GatewayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The process id in the name keeps two runs of the test program at the same time out of each
    // other's database.
    dir_ =
        std::filesystem::path(::testing::TempDir()) / ("router-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto db = storage::Open(orm::Context::Background(), orm::SQLite((dir_ / "t.db").string()),
                            std::string(32, 'k'));
    // A failed assertion leaves SetUp at once with db_ and gw_ still null; TearDown copes with
    // both.
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
    gw_ = std::make_unique<services::GatewayService>(
        *db_, repositories::TenantRepository(*db_), repositories::NonceRepository(*db_),
        repositories::OutboundRepository(*db_), repositories::BlocklistRepository(*db_),
        reputation::New(reputation::Sources{}), std::make_shared<pipeline::RateLimiter>(),
        logging::Logger());
  }
  void TearDown() override {
    // The reverse of SetUp: the gateway was built over *db_ and goes first, then the database is
    // closed and released, and the directory with its file is removed last.
    gw_.reset();
    if (db_) (void)db_->Close();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  services::GatewayService* gateway() const { return gw_.get(); }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<orm::DB> db_;
  std::unique_ptr<services::GatewayService> gw_;
};
// Registered while static objects are initialised, so before the tests run. googletest takes
// ownership and deletes the environment itself; this pointer just gives access to it.
auto* const gatewayEnv =
    static_cast<GatewayEnvironment*>(::testing::AddGlobalTestEnvironment(new GatewayEnvironment));

// Null until SetUp has run and again after TearDown, so call it from a test body, not from another
// static initialiser.
services::GatewayService* gateway() { return gatewayEnv->gateway(); }

// Sets the services that may be null, so that their routes exist. Auth, APIKeys, Users, System,
// Submissions and Mailer stay null, and one test below relies on System being so. The result is a
// value: a test changes its own copy before it starts the application.
Deps fullDeps() {
  Deps d;
  d.Gateway = gateway();
  d.Tenants = present<services::TenantService>();
  d.Routes = present<services::RouteService>();
  d.Blocklist = present<services::BlocklistService>();
  d.FrontendFS = &testTree();
  return d;
}

// Unpacks a whole gzip stream in one call, up to 1 MiB of output. zlib's results are not looked
// at: a damaged stream gives a short or different text, which the caller's comparison then
// reports.
std::string gunzip(const std::string& in) {
  z_stream zs{};
  // 31 is 15 + 16: the largest window of 2^15 bytes, plus 16 to make zlib expect a gzip header and
  // trailer. A deflate body would be rejected with this setting.
  inflateInit2(&zs, 31);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  inflate(&zs, Z_FINISH);
  // Cuts the buffer to the bytes really written; without this the trailing zero bytes would make
  // each comparison fail.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// The table holds the precedence of the routes. Without credentials, apikeys/x/y and
// blocklist/anything answer 401 while tenants/x/y/z answers 404, so a guard may cover more paths
// than its handlers do. Below /api/v1 a wrong method or path ends in the JSON 404; outside it a
// GET falls back to the start page and a POST gets 405.
TEST(RouterTest, RouteOrderGuardsAndFallbacks) {
  Running r(fullDeps());
  const std::string kIndex = "<!doctype html><title>Start</title>";
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // exact, when not empty
    std::string cacheControl;
  } cases[] = {
      {"GET", "/api/v1/health", 200, R"({"status":"ok"})", "no-store"},
      {"HEAD", "/api/v1/health", 200, "", "no-store"},
      {"GET", "/api/v1/apikeys/x/y", 401, R"({"error":"Anmeldung erforderlich"})", "no-store"},
      {"GET", "/AME/Q4/BeiAexp/", 401, R"({"error":"Anmeldung erforderlich"})", "no-store"},
      {"GET", "/api/v1/blocklist/anything", 401, R"({"error":"Anmeldung erforderlich"})",
       "no-store"},
      {"GET", "/api/v1/users", 401, R"({"error":"Anmeldung erforderlich"})", "no-store"},
      // One trailing slash and any letter case reach the same route as the plain path.
      {"GET", "/api/v1/Users/", 401, R"({"error":"Anmeldung erforderlich"})", "no-store"},
      {"GET", "/API/v1/Health/", 200, R"({"status":"ok"})", "no-store"},
      {"GET", "/api/v1/auth/me", 401, R"({"error":"Anmeldung erforderlich"})", "no-store"},
      {"GET", "/api/v1/tenants/x/y/z", 404, R"({"error":"unbekannter API-Endpunkt"})", "no-store"},
      {"GET", "/api/v1/nothing-here", 404, R"({"error":"unbekannter API-Endpunkt"})", "no-store"},
      {"PATCH", "/api/v1/users", 404, R"({"error":"unbekannter API-Endpunkt"})", "no-store"},
      {"GET", "/api/v1", 404, R"({"error":"unbekannter API-Endpunkt"})", "no-store"},
      {"GET", "/tenants/abc", 200, kIndex, "no-cache"},
      {"GET", "/", 200, kIndex, "no-cache"},
      {"GET", "/robots.txt", 200, "User-agent: *\nDisallow: /\n", "no-cache"},
      {"GET", "/docs", 200, "<p>docs</p>", "no-cache"},
      {"GET", "/docs/", 200, "<p>docs</p>", "no-cache"},
      {"GET", "/assets/app.js", 200, "console.log('app');", "public, max-age=31536000, immutable"},
      {"GET", "/assets/missing.js", 200, kIndex, "public, max-age=31536000, immutable"},
      {"GET", "/v1/unknown", 200, kIndex, "no-cache"},
      {"POST", "/foo", 405, R"({"error":"Method Not Allowed"})", ""},
  };
  for (const auto& tc : cases) {
    auto res = r.call(tc.method, tc.target);
    EXPECT_EQ(res.status, tc.status) << tc.method << " " << tc.target;
    // An empty body in a row means "not compared", as for HEAD.
    if (!tc.body.empty()) {
      EXPECT_EQ(res.body, tc.body) << tc.method << " " << tc.target;
    }
    // Unlike the body, an empty cacheControl is compared: the 405 must come without a caching
    // rule.
    EXPECT_EQ(res.header("Cache-Control"), tc.cacheControl) << tc.method << " " << tc.target;
    // Holds for each row, refusals included, so the header must be set by a step that runs before
    // guards, 404 and 405.
    EXPECT_EQ(res.header("X-Frame-Options"), "DENY") << tc.target;
  }
  // A 405 names the methods that would work; for paths served by the admin interface those are GET
  // and HEAD.
  auto post = r.call("POST", "/foo");
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_EQ(r.get("/assets/app.js").header("Content-Type"), "text/javascript; charset=utf-8");
}

// Starts from an empty Deps. The routes of absent optional services vanish and end as 404, and
// with no file tree there is no start-page fallback either, so even "/" is 404. The user routes
// are not optional: their guard answers 401 before the null Users pointer matters.
TEST(RouterTest, OptionalServicesDropTheirRoutes) {
  Running r(Deps{});
  struct Case {
    std::string method, target;
    int status;
  } cases[] = {
      {"GET", "/api/v1/tenants", 404},
      {"GET", "/api/v1/routes", 404},
      {"GET", "/api/v1/blocklist", 404},
      {"GET", "/api/v1/stats/traffic", 404},
      {"GET", "/pelorin.js", 404},
      {"GET", "/v1/challenge", 404},
      {"GET", "/", 404},
      {"GET", "/api/v1/users", 401},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(r.call(tc.method, tc.target).status, tc.status) << tc.target;
}

TEST(RouterTest, ClientScriptsWithTagsAnd304) {
  Running r(fullDeps());
  const server::FileTree& scripts = publicapi::ClientScripts();
  // Find's result is used unchecked, so both names must exist in the script tree. The bytes are
  // copied into strings to compare them with the bodies received.
  std::string compact(scripts.Find("pelorin.min.js")->data);
  std::string source(scripts.Find("pelorin.src.js")->data);

  auto js = r.get("/pelorin.js");
  auto min = r.get("/pelorin.min.js");
  auto src = r.get("/pelorin.src.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, compact);
  EXPECT_EQ(min.body, compact);
  EXPECT_EQ(src.body, source);
  // The tag depends on the content alone: /pelorin.js and /pelorin.min.js send the same bytes and
  // share one, while the readable source has another.
  EXPECT_EQ(js.header("ETag"), detail::WeakETag(compact));
  EXPECT_EQ(detail::WeakETag("abc"), "W/\"ba7816bf8f01cfea\"");  // SHA-256("abc"), first 8 bytes
  EXPECT_EQ(js.header("ETag"), min.header("ETag"));
  EXPECT_NE(js.header("ETag"), src.header("ETag"));
  // W/ (2), a quote (1), 16 hex digits for 8 hash bytes, and a quote (1): 20 characters.
  EXPECT_EQ(js.header("ETag").size(), 2u + 1 + 16 + 1);
  for (const auto* res : {&js, &src}) {
    EXPECT_EQ(res->header("Content-Type"), "application/javascript; charset=utf-8");
    EXPECT_EQ(res->header("Cache-Control"), "public, max-age=300, must-revalidate");
    EXPECT_EQ(res->header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(res->header("X-Content-Type-Options"), "nosniff");
  }
  const std::string tag = js.header("ETag");
  // A 304 has no body but repeats the tag, the caching rule and the cross-origin header, so that a
  // cache can renew its stored copy under the same terms.
  auto notModified = r.get("/pelorin.js", {"If-None-Match: " + tag});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.body, "");
  EXPECT_EQ(notModified.header("ETag"), tag);
  EXPECT_EQ(notModified.header("Cache-Control"), "public, max-age=300, must-revalidate");
  EXPECT_EQ(notModified.header("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(notModified.header("Access-Control-Allow-Origin"), "*");
  // The header is compared as one whole string. A foreign tag, a list that contains the right tag,
  // and the tag without its W/ prefix (substr(2) cuts it off) each get the full script with 200.
  for (std::string other :
       {std::string("W/\"0000000000000000\""), tag + ", W/\"x\"", tag.substr(2)}) {
    auto res = r.get("/pelorin.js", {"If-None-Match: " + other});
    EXPECT_EQ(res.status, 200) << other;
    EXPECT_EQ(res.body, compact) << other;
  }
  // Size budgets of 4 KiB for the compact script and 9 KiB for the readable one, both before
  // compression. A script that outgrows its budget fails here.
  EXPECT_LT(compact.size(), 4096u);
  EXPECT_LT(source.size(), 9216u);
  // The banner carries the client's version, so a new client version has to be entered here too.
  EXPECT_TRUE(compact.starts_with("/*! Vantrel Pelorin Client v0.10.0 */"))
      << compact.substr(0, 60);
}

TEST(RouterTest, HeadAnswersLikeGetWithoutBody) {
  Running r(fullDeps());
  // Both requests go over one connection on purpose. If the HEAD answer carried a body after all,
  // those bytes would be read as the beginning of the second answer and the health check below
  // would fail.
  Conn c(r.port());
  c.send(RawRequest("HEAD", "/pelorin.src.js"));
  // The argument true goes with HEAD: Content-Length gives the script's size although no body
  // follows, and a reader that trusted it would wait for bytes that never come.
  auto head = c.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"),
            std::to_string(publicapi::ClientScripts().Find("pelorin.src.js")->data.size()));
  c.send(RawRequest("GET", "/api/v1/health"));
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, R"({"status":"ok"})");
}

TEST(RouterTest, CompressionByAcceptEncoding) {
  Running r(fullDeps());
  std::string source(publicapi::ClientScripts().Find("pelorin.src.js")->data);
  // With both codings on offer gzip is chosen. Vary tells caches that the answer depends on
  // Accept-Encoding.
  auto gz = r.get("/pelorin.src.js", {"Accept-Encoding: gzip, deflate"});
  EXPECT_EQ(gz.header("Content-Encoding"), "gzip");
  EXPECT_EQ(gz.header("Vary"), "Accept-Encoding");
  EXPECT_LT(gz.body.size(), source.size());
  EXPECT_EQ(gunzip(gz.body), source);

  auto deflated = r.get("/pelorin.src.js", {"Accept-Encoding: deflate"});
  // The coding's name is all that is checked here, since gunzip reads no other format.
  EXPECT_EQ(deflated.header("Content-Encoding"), "deflate");

  // Ways of not accepting gzip or deflate: no header at all (the empty string), identity, a coding
  // not offered here, and weights of zero, also written as Q or 0.0 or given to the wildcard. Each
  // must get the plain bytes.
  for (std::string ae :
       {"", "identity", "gzip;q=0, deflate;q=0", "br", "gzip; Q=0", "gzip;q=0.0, *;q=0"}) {
    auto plain =
        r.get("/pelorin.src.js", ae.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{"Accept-Encoding: " + ae});
    EXPECT_FALSE(plain.has("Content-Encoding")) << ae;
    EXPECT_EQ(plain.body, source) << ae;
  }
  // Small answers stay as they are.
  EXPECT_FALSE(r.get("/api/v1/health", {"Accept-Encoding: gzip"}).has("Content-Encoding"));
}

// Embedded files carry both compressed forms, made once: the compression step sends them as they
// are and never compresses such a file per request (the admin interface's largest files would
// cost milliseconds each time, on an I/O thread).
TEST(CompressTest, EmbeddedFilesAreSentInTheFormsMadeOnce) {
  // 4096 equal bytes compress well, so both compressed forms are expected to exist; the assertion
  // stops the test before a null form is dereferenced.
  const std::string data(4096, 'x');
  auto f = std::make_shared<detail::ServedFile>(detail::PrepareFile(data, "text/css"));
  ASSERT_TRUE(f->gzipped && f->deflated);
  EXPECT_EQ(gunzip(*f->gzipped), data);
  // Stand-ins show which bytes were sent.
  f->gzipped = std::make_shared<const std::string>("gzip made once");
  f->deflated = std::make_shared<const std::string>("deflate made once");
  server::App app;
  app.Use(detail::Compress());
  // The lambda holds its own share of f, so the data and both forms live as long as the route that
  // sends them.
  app.Get("/f", {[f](server::Ctx& c) -> orm::Status {
            c.Set("Content-Type", f->mediaType);
            c.res().setStaticBody(f->data, f->gzipped, f->deflated);
            return {};
          }});
  // data.c_str() instead of data makes all three tuples the same type, three const char*, which
  // the braced list needs.
  for (auto [ae, coding, body] : {std::tuple{"gzip", "gzip", "gzip made once"},
                                  std::tuple{"deflate", "deflate", "deflate made once"},
                                  std::tuple{"identity", "", data.c_str()}}) {
    server::Request req;
    req.method = "GET";
    req.target = "/f";
    req.headers = {{"Accept-Encoding", ae}};
    server::Response res;
    app.Serve(req, res);
    EXPECT_EQ(res.get("Content-Encoding"), coding) << ae;
    // Read through bodyView because the handler set a static body and not the body string. Had the
    // step compressed the data anew, real gzip bytes would show up in place of the marker text.
    EXPECT_EQ(res.bodyView(), body) << ae;
  }
}

TEST(RouterTest, BodyAboveOneMebibyteIs413WithTheErrorBody) {
  Running r(fullDeps());
  // Exactly 1 << 20 = 1048576 blanks are still accepted by the transport, and the handler may
  // refuse them for its own reasons. One byte more must give 413.
  auto ok = r.call("POST", "/v1/submit", {"Content-Type: application/json"},
                   std::string(kBodyLimit, ' '));
  EXPECT_NE(ok.status, 413);
  Conn c(r.port());
  c.send(RawRequest("POST", "/v1/submit", {"Content-Type: application/json"},
                    std::string(kBodyLimit + 1, ' ')));
  auto res = c.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(res->body, R"({"error":"Request Entity Too Large"})");
  // The refusal for size carries the protective header as well as the JSON error form, like an
  // answer from a route.
  EXPECT_EQ(res->header("X-Content-Type-Options"), "nosniff");
}

TEST(RouterTest, PublicEndpointsCORSAndRefusals) {
  Running r(fullDeps());
  // The preflight is answered for any origin, here by a gateway that knows no site. The origin is
  // echoed, so Vary must name it, or a cache could give one site's answer to another.
  auto pre = r.call("OPTIONS", "/v1/submit", {"Origin: https://kunde.example"});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "https://kunde.example");
  EXPECT_EQ(pre.header("Vary"), "Origin");
  EXPECT_EQ(pre.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "Content-Type");
  EXPECT_EQ(pre.header("Access-Control-Max-Age"), "600");
  EXPECT_EQ(pre.header("Cache-Control"), "no-store");
  EXPECT_FALSE(pre.has("Access-Control-Allow-Credentials"));

  // Without an Origin header it is no cross-origin request: still 204, also for a path without an
  // endpoint, but no cross-origin headers.
  auto bare = r.call("OPTIONS", "/v1/anything");
  EXPECT_EQ(bare.status, 204);
  EXPECT_FALSE(bare.has("Access-Control-Allow-Origin"));
  EXPECT_FALSE(bare.has("Access-Control-Allow-Methods"));

  // One body for each kind of refusal, so that a sender cannot tell which check turned the request
  // down. The rows cover a challenge without a site, broken JSON, a field value that is no string
  // and a wrong media type.
  const std::string rejected = R"({"ok":false,"reason":"rejected"})";
  struct Case {
    std::string name, method, target;
    std::vector<std::string> headers;
    std::string body;
  } cases[] = {
      {"challenge without site", "GET", "/v1/challenge", {}, ""},
      {"body not JSON", "POST", "/v1/submit", {"Content-Type: application/json"}, "not json"},
      {"number in fields",
       "POST",
       "/v1/submit",
       {"Content-Type: application/json"},
       R"({"site":"s","fields":{"a":1}})"},
      {"text/plain", "POST", "/v1/submit", {"Content-Type: text/plain"}, R"({"site":"s"})"},
  };
  for (const auto& tc : cases) {
    auto res = r.call(tc.method, tc.target, tc.headers, tc.body);
    EXPECT_EQ(res.status, 400) << tc.name;
    EXPECT_EQ(res.body, rejected) << tc.name;
    EXPECT_EQ(res.header("Content-Type"), "application/json") << tc.name;
    EXPECT_EQ(res.header("Cache-Control"), "no-store") << tc.name;
    EXPECT_EQ(res.header("X-Robots-Tag"), "noindex, nofollow") << tc.name;
  }
}

TEST(RouterTest, LoginAndAPIKeyWindowsUnderAFakeClock) {
  // Declared before the server and so destroyed after it; Deps keeps just a pointer to it.
  orm::ManualClock clk;
  Deps d = fullDeps();
  d.LoginMaxAttempts = 2;
  d.APIKeyRateLimitPerMinute = 1;
  d.Clock = &clk;
  Running r(d);
  const std::vector<std::string> json = {"Content-Type: application/json"};
  // The login handler refuses these attempts, so each one counts.
  EXPECT_NE(r.call("POST", "/api/v1/auth/login", json, R"({"username":"x"})").status, 429);
  // Puts time between the two counted attempts, which shows below that the window runs from the
  // first one and not from the latest.
  clk.advance(100s);
  EXPECT_NE(r.call("POST", "/api/v1/auth/login", json, R"({"username":"y"})").status, 429);
  auto third = r.call("POST", "/api/v1/auth/login", json, R"({"username":"z"})");
  EXPECT_EQ(third.status, 429);
  // The window of 300 s began with the first attempt and 100 s have passed: 300 - 100 = 200, plus
  // one second so that a client who waits exactly this long is past the end. The three names
  // differ, so it is the address that has used up its two attempts.
  EXPECT_EQ(third.header("Retry-After"), "201");
  EXPECT_EQ(third.body, R"({"error":"Rate-Limit überschritten — bitte später erneut versuchen"})");
  EXPECT_EQ(third.header("Cache-Control"), "no-store");

  EXPECT_NE(r.get("/api/v1/health", {"X-API-Key: k"}).status, 429);
  // The second use of the key at the same instant of the fake clock, with one allowed per minute:
  // the full 60 s remain, plus one, which gives 61.
  auto limited = r.get("/api/v1/health", {"X-API-Key: k"});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header("Retry-After"), "61");
}

TEST(RouterTest, AccessLogLineForEachRequest) {
  std::ostringstream out;
  Deps d = fullDeps();
  d.AccessLog = true;
  d.Logger = logging::Logger(out, logging::Level::Info);
  {
    Running r(d);
    r.get("/api/v1/health");
    r.get("/api/v1/nope");
  }
  std::string log = out.str();
  // The search stops at duration_ms= because this test runs on a real clock. The level follows the
  // status: INFO for the 200, WARN for the 404.
  EXPECT_NE(
      log.find("level=INFO msg=request method=GET path=/api/v1/health status=200 duration_ms="),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("level=WARN msg=request method=GET path=/api/v1/nope status=404 duration_ms="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" ip=127.0.0.1"), std::string::npos) << log;
}

// The transport's own refusals reach the log at a bounded cost: a line per reason, then one
// summary with how many alike ones were left out.
TEST(RouterTest, TransportRefusalsAreLoggedALinePerReasonThenASummary) {
  std::ostringstream out;
  Deps d = fullDeps();
  d.Logger = logging::Logger(out, logging::Level::Info);
  // Together with Host this makes 201 fields of two characters at most a few bytes each, so it is
  // their number that is refused, not their size.
  std::string manyFields = "GET / HTTP/1.1\r\nHost: t\r\n";
  for (int i = 0; i < 200; ++i) manyFields += "a:\r\n";
  const std::string raws[] = {
      manyFields + "\r\n",
      "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
  };
  constexpr int kFlood = 30;
  {
    Running r(d);
    for (int i = 0; i < kFlood; ++i)
      for (const auto& raw : raws) {
        // A new connection for each request, so that no attempt depends on what the server does
        // with a connection after refusing it.
        Conn c(r.port());
        c.send(raw);
        auto res = c.read();
        ASSERT_TRUE(res);
        EXPECT_GE(res->status, 400);
      }
  }  // the pending counts go out when the server ends
  const std::string log = out.str();
  // Counts the occurrences of a text, moving on one character after each hit.
  auto count = [&](const std::string& text) {
    size_t k = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++k;
    return k;
  };
  for (const auto& [status, reason] : {std::pair{431, "too many header fields"},
                                       std::pair{400, "Transfer-Encoding in HTTP/1.0"}}) {
    EXPECT_EQ(count(fmt::format(R"(level=WARN msg="request refused" status={} reason="{}")", status,
                                reason)),
              1u)
        << log;
    // Of 30 refusals for one reason the first is logged and 30 - 1 = 29 are summarised, separately
    // for each reason. The count assumes that the flood fits into one interval of 10 s.
    EXPECT_EQ(count(fmt::format(R"(msg="similar messages summarised" message="request refused" )"
                                R"(key="{}" suppressed={} interval=10s)",
                                reason, kFlood - 1)),
              1u)
        << log;
  }
}

TEST(RouterTest, RecoveryTurnsAPanicIntoA500AndServesOn) {
  std::ostringstream out;
  logging::Logger logger(out, logging::Level::Info);
  server::App app(server::Config{.errorHandler = jsonErrorHandler});
  // The first step encloses those after it, so an exception thrown in the handler unwinds through
  // the access log before it is caught here. The answer then has the general text, not that of the
  // exception.
  app.Use(detail::Recover());
  app.Use(middlewares::AccessLog(logger));
  app.Get("/panic", {[](server::Ctx&) -> orm::Status { throw std::logic_error("geheimer text"); }});
  app.Get("/fine", {[](server::Ctx& c) { return c.Send("fine", "text/plain"); }});
  // Declared last, so the server is gone before the app and the logger it refers to.
  server::testsupport::RunningServer srv(
      [&](server::Request& q, server::Response& s) { app.Serve(q, s); });
  auto boom = Do(srv.port(), "GET", "/panic");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, R"({"error":"interner Serverfehler"})");
  EXPECT_EQ(Do(srv.port(), "GET", "/fine").body, "fine");
  // The recovery step lies before the access log: the panic leaves no line.
  EXPECT_EQ(out.str().find("path=/panic"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("path=/fine"), std::string::npos) << out.str();
}

// The client learns nothing of a server error's cause; the log learns it, once.
TEST(RouterTest, EveryServerErrorLogsItsCauseOnce) {
  std::ostringstream out;
  Deps d = fullDeps();
  d.Logger = logging::Logger(out, logging::Level::Info);
  {
    Running r(d);  // no system service: its route fails with a plain error
    auto failed = r.get("/api/v1/system/info");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"({"error":"interner Serverfehler"})");
    EXPECT_EQ(r.get("/api/v1/nope").status, 404);
    EXPECT_EQ(r.call("POST", "/api/v1/users", {"Authorization: Bearer x"}).status, 401);
  }
  std::string log = out.str();
  EXPECT_NE(log.find("level=ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find("path=/api/v1/system/info status=500 "
                     "error=\"controllers: dienst nicht eingerichtet\""),
            std::string::npos)
      << log;
  // One line for the one failure, none for the refusals.
  EXPECT_EQ(log.find("dienst nicht eingerichtet"), log.rfind("dienst nicht eingerichtet")) << log;
  // AccessLog is off in these Deps, so a single newline means that the 500 wrote one line and
  // neither the 404 nor the 401 wrote any.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// ---- lanes

// A login's windows are counted when it arrives at a hash lane, before it waits there: an
// attempt they refuse is served elsewhere and never reaches the handler that hashes; one that the
// lane refuses, or that a step before the login step refuses, gives its counts back. A name that
// has logged in successfully has a lane of its own. A body larger than a login form sends is read
// by the login step alone, not on arrival.
TEST(LanesTest, LoginWindowsAreCountedBeforeTheLaneAndKnownNamesHaveTheirOwn) {
  orm::ManualClock clk;
  // One attempt per address and per name, so a second one for either is refused as long as the
  // clock stands still.
  auto logins = std::make_shared<middlewares::LoginWindows>(1, clk);
  int hashes = 0;
  server::App app(server::Config{.errorHandler = jsonErrorHandler});
  // Stands for a step before the login step that refuses (Authenticate's 403, say).
  app.Use([](server::Ctx& c) -> orm::Status {
    if (c.req().remoteIP == "10.0.0.66") return orm::fail(server::NewError(403, "nein"));
    return c.Next();
  });
  app.Post("/api/v1/auth/login",
           {logins->Step(), [&](server::Ctx& c) -> orm::Status {
              // Stands for the costly hash: the counter shows whether a request got as far as the
              // handler.
              ++hashes;
              if (c.Body().find("right") != std::string_view::npos) return c.SendStatus(200);
              return orm::fail(server::NewError(401, "ungültige Anmeldedaten"));
            }});
  const auto lanes = detail::Lanes(app, clk, logins,
                                   std::make_shared<logging::Throttle>(logging::Logger(), 1, 1s));
  ASSERT_EQ(lanes.size(), 3u);
  // The order matters: the second lane's takes is also true for known names, so the first lane has
  // to be asked before it.
  const server::Options::Lane &known = lanes[0], &others = lanes[1];
  using Place = server::Admission::Place;
  // Rows build on each other and must stay in order: hashes is a running total, and the windows
  // keep what earlier rows counted. Place::Workers marks an attempt already refused on admission,
  // which needs no turn in the lane; Place::Queue one that waits there.
  struct Case {
    std::string what, ip, name, password;
    int laneRefusal;  // the lane refused it after its admission
    bool known;       // the lane of known names takes it
    Place place;
    int status, hashes;
    std::size_t pad = 0;  // blanks after the body
  } cases[] = {
      {"first attempt", "10.0.0.1", "ann", "wrong", 0, false, Place::Queue, 401, 1},
      {"address used up", "10.0.0.1", "bob", "wrong", 0, false, Place::Workers, 429, 1},
      {"name used up", "10.0.0.2", "ann", "wrong", 0, false, Place::Workers, 429, 1},
      {"refused by the lane", "10.0.0.3", "cat", "wrong", 503, false, Place::Queue, 503, 1},
      {"... gave its counts back", "10.0.0.3", "cat", "wrong", 0, false, Place::Queue, 401, 2},
      {"refused before the login step", "10.0.0.66", "dan", "wrong", 0, false, Place::Queue, 403,
       2},
      {"... gave its counts back", "10.0.0.4", "dan", "wrong", 0, false, Place::Queue, 401, 3},
      {"success", "10.0.0.5", "eve", "right", 0, false, Place::Queue, 200, 4},
      {"a name that logged in", "10.0.0.6", " EVE ", "wrong", 0, true, Place::Queue, 401, 5},
      {"... counts as ever", "10.0.0.7", "eve", "wrong", 0, true, Place::Workers, 429, 5},
      {"... in a body too large to read on arrival: the step counts it", "10.0.0.8", "eve", "wrong",
       0, false, Place::Queue, 429, 5, middlewares::LoginWindows::kArrivalBodyMax},
  };
  // Eve's success leaves her name's window free, or the next attempt could not reach the handler
  // with a limit of one. " EVE " is taken as the same name, without blanks and in any case, and
  // its failure then counts: the following "eve" gets 429 from a fresh address.
  for (const auto& tc : cases) {
    server::Request r{.method = "POST", .target = "/api/v1/auth/login"};
    // Blanks after the closing brace leave the JSON valid but push the last row beyond
    // kArrivalBodyMax. Its name stays unread on admission, so it queues in the general lane, and
    // the login step refuses it later without a hash.
    r.body = fmt::format(R"({{"username":"{}","password":"{}"}})", tc.name, tc.password) +
             std::string(tc.pad, ' ');
    r.remoteIP = tc.ip;
    EXPECT_EQ(known.takes(r), tc.known) << tc.what;
    EXPECT_TRUE(others.takes(r)) << tc.what;  // the lane of every other hash, behind it
    server::Admission a = (tc.known ? known : others).admit(r);
    EXPECT_EQ(a.place, tc.place) << tc.what;
    // Set between admission and handling, as when the lane turns a request away after its windows
    // were counted. The row after it repeats the address and name and gets through, which proves
    // that the counts were returned.
    r.refusal = tc.laneRefusal;
    server::Response res;
    a.handle(r, res);
    EXPECT_EQ(res.status, tc.status) << tc.what;
    EXPECT_EQ(hashes, tc.hashes) << tc.what;
    if (tc.status == 429) {
      // The clock never moves in this test, so the whole 300 s are left, plus one.
      EXPECT_EQ(res.get("Retry-After"), "301") << tc.what;
    }
  }
}

// The access log's duration of a request that waited in a lane counts from its arrival.
TEST(AdmitToLaneTest, TheAccessLogCountsTheWaitInTheLane) {
  orm::ManualClock clk;
  std::ostringstream out;
  server::App app;
  app.Use(middlewares::AccessLog(logging::Logger(out, logging::Level::Info), clk));
  app.Post("/api/v1/users", {[&](server::Ctx& c) {
             clk.advance(250ms);  // the handler's own time
             return c.SendStatus(201);
           }});
  server::Request r{.method = "POST", .target = "/api/v1/users"};
  r.remoteIP = "10.0.0.1";
  // The admission notes the time of arrival, so it must be made before the clock moves. No login
  // windows are passed, as this is not a login.
  server::Admission a = detail::AdmitToLane(app, clk, nullptr, r);
  EXPECT_EQ(a.place, server::Admission::Place::Queue);
  clk.advance(7s);  // the wait for a worker of the lane
  server::Response res;
  a.handle(r, res);
  // 7 s in the lane plus 250 ms in the handler: 7250. Timed from the start of handling it would be
  // 250.
  EXPECT_NE(out.str().find("path=/api/v1/users status=201 duration_ms=7250 "), std::string::npos)
      << out.str();
}

// A lane's refusals reach the log, a few per lane and reason in each interval and then one
// summary of the rest.
TEST(LaneRefusalLogTest, AFewLinesPerReasonThenASummary) {
  // Fixes the locale for this test, so that the environment it runs in has no say in the texts
  // compared below.
  locale::testsupport::LocaleEnv env;
  env.set("C", std::nullopt, std::nullopt);
  orm::ManualClock clk;
  std::ostringstream out;
  auto log = std::make_shared<logging::Throttle>(logging::Logger(out, logging::Level::Info),
                                                 kRefusalLogBurst, kRefusalLogInterval, clk);
  auto report = detail::LaneRefusalLog(log, server::ProxyTrust{}, "password-hash");
  // The query is there to be dropped: the line expected below has the path without "?x=1".
  server::Request r{.method = "POST", .target = "/api/v1/auth/login?x=1"};
  r.remoteIP = "203.0.113.9";
  const server::LaneLoad load{.queued = 64, .busy = 2, .expectedWait = 1500ms};
  // 5 + 3 = 8 refusals for a full queue: five are written, three are held back for the summary.
  // The refusal after the loop has another reason and so a count of its own, and is written at
  // once.
  for (int i = 0; i < kRefusalLogBurst + 3; ++i) report(r, server::LaneRefusal::Full, load);
  report(r, server::LaneRefusal::TooLong, load);
  // Ends the interval. The next refusal brings out the summary with suppressed=3 and is written
  // itself, which makes 5 + 1 = 6 lines for the full queue.
  clk.advance(kRefusalLogInterval);
  report(r, server::LaneRefusal::Full, load);
  const std::string text = out.str();
  auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("msg=\"request refused: queue full\""),
            static_cast<std::size_t>(kRefusalLogBurst) + 1)
      << text;
  EXPECT_EQ(count("msg=\"request refused: expected wait too long\""), 1u) << text;
  EXPECT_NE(text.find("level=WARN msg=\"request refused: queue full\" lane=password-hash "
                      "method=POST path=/api/v1/auth/login ip=203.0.113.9 queued=64 busy=2 "
                      "expected_wait_ms=1500"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("msg=\"similar messages summarised\" message=\"request refused: queue "
                      "full\" key=password-hash:queue-full suppressed=3"),
            std::string::npos)
      << text;
}

// A lane's 503 is an API answer like any other: not to be stored.
TEST(RouterTest, ALaneRefusalIsNotToBeStored) {
  auto app = New(fullDeps());
  server::Request r{.method = "POST", .target = "/api/v1/auth/login"};
  // What a lane sets before handing over a request it turns away. The application then answers 503
  // through its usual chain, without calling the login handler, whose Auth service is null here.
  r.refusal = 503;
  server::Response res;
  app->Handle(r, res);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.get("Cache-Control"), "no-store");
  EXPECT_EQ(res.get("X-Frame-Options"), "DENY");
  EXPECT_EQ(res.bodyView(), R"({"error":"Service Unavailable"})");
}

TEST(RouterTest, AbsoluteFormTargetsAreRoutedByTheirPath) {
  Running r(fullDeps());
  Conn c(r.port());
  // Written out by hand, since the target is a whole URL as sent to a proxy; routing has to use
  // its path alone.
  c.send("GET http://pelorin.example/api/v1/health HTTP/1.1\r\nHost: pelorin.example\r\n\r\n");
  auto health = c.read();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"status":"ok"})");

  // HTTP/1.1 requires a Host field, so this one is refused with 400. The refusal still carries the
  // protective header.
  Conn bare(r.port());
  bare.send("GET /api/v1/health HTTP/1.1\r\n\r\n");
  auto refused = bare.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->header("X-Frame-Options"), "DENY");
}

// Components built over a handle read "now" from its clock unless given one: a test that moves
// the handle's clock must not meet a second "now" in them.
TEST(ClockDefaultsTest, ComponentsOverAHandleReadItsClock) {
  // A database of its own, because the shared gateway's handle does not run on this test's clock.
  const auto dir = std::filesystem::path(::testing::TempDir()) /
                   ("router-clock-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Years away from the system's time, so that no reading of it could pass.
  orm::ManualClock clk(*orm::parseTime("2041-02-03T04:05:06Z"));
  // Opened through openWith to hand the clock to the database handle. The gateway below gets no
  // clock of its own, so it has to take this one.
  auto db = storage::detail::openWith(orm::Context::Background(),
                                      orm::SQLite((dir / "t.db").string()), std::string(32, 'k'),
                                      storage::registerModels, {orm::WithClock(clk)});
  ASSERT_TRUE(db) << db.error().text();
  services::GatewayService gw(
      **db, repositories::TenantRepository(**db), repositories::NonceRepository(**db),
      repositories::OutboundRepository(**db), repositories::BlocklistRepository(**db),
      reputation::New(reputation::Sources{}), std::make_shared<pipeline::RateLimiter>(),
      logging::Logger());

  struct Case {
    const char* component;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"gateway: a challenge's issue time",
       [&] {
         // The tenant is stored first because a challenge is given out for a known site key and
         // one of its origins.
         domain::Tenant t{.Name = "shop",
                          .OrmTenantID = orm::NewID(),
                          .SiteKey = "site-shop",
                          .SigningSecret = "secret-shop",
                          .Recipient = "inbox@shop.example",
                          .Origins = {"https://shop.example"},
                          .Active = true};
         ASSERT_TRUE(repositories::TenantRepository(**db).Create(orm::Context::Background(), t));
         auto ch = gw.Challenge(orm::Context::Background(), t.SiteKey, t.Origins[0], "192.0.2.1");
         ASSERT_TRUE(ch) << ch.error().text();
         // Verified with the same clock that should have issued it. A token stamped with the
         // system's time would differ from clk by years, and the equality below would fail.
         auto issued = pipeline::VerifyChallenge(ch->Token, t.SigningSecret, clk.now());
         ASSERT_TRUE(issued) << issued.error().text();
         EXPECT_EQ(issued->IssuedAt, clk.now().unix());
       }},
      {"router: the API-key window",
       [&] {
         // Clock is left null on purpose, so the router has to fall back to the gateway's clock.
         Deps d;
         d.Gateway = &gw;
         d.APIKeyRateLimitPerMinute = 1;
         Running r(d);
         EXPECT_NE(r.get("/api/v1/health", {"X-API-Key: k"}).status, 429);
         EXPECT_EQ(r.get("/api/v1/health", {"X-API-Key: k"}).status, 429);
         // 61 s is just past the window of one minute. If the router counted by another clock, the
         // third request would still get 429.
         clk.advance(61s);
         EXPECT_NE(r.get("/api/v1/health", {"X-API-Key: k"}).status, 429);
       }},
  };
  // The trace names the component in a failure message. A failed assertion inside a check leaves
  // that lambda alone, so the next component is still checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.component);
    c.check();
  }
  // The file is closed before its directory is removed; the gateway is not used after this point.
  ASSERT_TRUE((*db)->Close());
  std::filesystem::remove_all(dir);
}

// The second row shows that a status error is found inside a wrapping: its status and text go out,
// the added context does not. It also shows < and > escaped in the JSON. The third row has no
// status, so its text is replaced by the general one.
TEST(JsonErrorHandlerTest, StatusErrorsKeepTheirTextOthersAreHidden) {
  struct Case {
    orm::Error err;
    int status;
    std::string body;
  } cases[] = {
      {server::NewError(404, "nicht gefunden"), 404, R"({"error":"nicht gefunden"})"},
      {orm::wrap(server::NewError(422, "ungültig <x>"), "kontext"), 422,
       R"({"error":"ungültig \u003cx\u003e"})"},
      {orm::Error("datenbank kaputt: geheim"), 500, R"({"error":"interner Serverfehler"})"},
  };
  for (const auto& tc : cases) {
    server::App app;
    server::Request req;
    req.method = "GET";
    req.target = "/";
    server::Response res;
    // A context made by hand around an empty app: no route runs, and the handler's output is all
    // the response contains.
    server::Ctx c(app, req, res);
    jsonErrorHandler(c, tc.err);
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.body, tc.body);
    EXPECT_EQ(res.get("Content-Type"), "application/json");
  }
}

TEST(TrustProxyConfigTest, KeywordsAndRanges) {
  // Entries are trimmed, keywords match in any case and blank entries are skipped. An empty header
  // name becomes X-Forwarded-For.
  auto t =
      trustProxyConfig({" Loopback ", "  10.0.0.0/8 ", "", "   ", "192.0.2.7", "LINKLOCAL"}, "");
  EXPECT_TRUE(t.enabled);
  EXPECT_EQ(t.header, "X-Forwarded-For");
  EXPECT_TRUE(t.loopback);
  EXPECT_TRUE(t.linkLocal);
  EXPECT_FALSE(t.privateRanges);
  struct Case {
    std::string ip;
    bool trusted;
  } cases[] = {
      {"127.0.0.1", true}, {"127.9.9.9", true},    {"::1", true},         {"10.200.0.1", true},
      {"11.0.0.1", false}, {"192.0.2.7", true},    {"192.0.2.8", false},  {"169.254.1.1", true},
      {"fe80::1", true},   {"192.168.1.1", false}, {"172.16.0.1", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(t.Trusted(*common::ParseIP(tc.ip)), tc.trusted) << tc.ip;

  auto p = trustProxyConfig({"private", "link-local"}, "X-Real-IP");
  EXPECT_EQ(p.header, "X-Real-IP");
  for (std::string ip : {"10.1.2.3", "172.31.0.1", "192.168.0.1", "fd00::1", "169.254.0.1"})
    EXPECT_TRUE(p.Trusted(*common::ParseIP(ip))) << ip;
  // "private" does not include loopback, which needs its own keyword.
  EXPECT_FALSE(p.Trusted(*common::ParseIP("127.0.0.1")));

  // A header name alone turns nothing on: without entries no peer is trusted.
  EXPECT_FALSE(trustProxyConfig({}, "X-Forwarded-For").enabled);
}

TEST(RouterTest, TrustedProxyNamesTheClientInTheLog) {
  std::ostringstream out;
  Deps d = fullDeps();
  d.AccessLog = true;
  d.Logger = logging::Logger(out, logging::Level::Info);
  d.TrustedProxies = {"loopback"};
  {
    Running r(d);
    r.get("/api/v1/health", {"X-Forwarded-For: 6.6.6.6, 198.51.100.4"});
  }
  EXPECT_NE(out.str().find(" ip=198.51.100.4"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace router
