// The application with the real authentication and gateway services over a real database (SQLite
// and PostgreSQL) and real sockets; the client script in a real Chromium.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <thread>

#include "internal/api/router/router.h"
#include "internal/api/server/client_testing.h"
#include "internal/pipeline/pow.h"
#include "internal/pipeline/token.h"
#include "internal/services/account_testing.h"
#include "internal/services/apikey_service.h"
#include "internal/services/auth_service.h"
#include "internal/services/gateway_service.h"
#include "internal/services/user_service.h"
#include "orm/es/aggregate.h"
#include "orm/es/watch.h"

namespace router {
namespace {

using namespace std::chrono_literals;
using server::testsupport::ClientResponse;
using server::testsupport::Do;

// Each test gets new services over the fixture's database and starts the server itself with
// start(). Requests go over real sockets to port(), while checks on stored data use db() directly.
// The application holds raw pointers to the services, so they must outlive it.
class AppTest : public services::testsupport::AccountServiceTest {
 protected:
  void SetUp() override {
    AccountServiceTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the services would be built on a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    auth_ = std::make_unique<services::AuthService>(users(), "jwt-secret-for-tests", 1h);
    apiKeys_ = std::make_unique<services::APIKeyService>(keys(), users());
    users_ = std::make_unique<services::UserService>(users());
    rep_ = reputation::New(reputation::Sources{});
    gateway_ = std::make_unique<services::GatewayService>(
        db(), repositories::TenantRepository(db()), repositories::NonceRepository(db()),
        repositories::OutboundRepository(db()), repositories::BlocklistRepository(db()), rep_,
        std::make_shared<pipeline::RateLimiter>(), logging::Logger());
  }

  // The order matters: stop() joins the serving thread, only then may the gateway go, and as it
  // was built on db() it goes before the base fixture is taken down.
  void TearDown() override {
    stop();
    gateway_.reset();
    AccountServiceTest::TearDown();
  }

  // adjust runs after the defaults are set and can replace them, for example to add trusted
  // proxies.
  void start(std::function<void(Deps&)> adjust = {}) {
    Deps d;
    d.Auth = auth_.get();
    d.APIKeys = apiKeys_.get();
    d.Users = users_.get();
    d.Gateway = gateway_.get();
    if (adjust) adjust(d);
    app_ = New(std::move(d));
    // Port 0 lets the system pick a free port, which port() reports. Bind comes before the thread,
    // so a test can connect as soon as start() returns, even if Serve has not begun yet.
    ASSERT_TRUE(app_->Bind("127.0.0.1", 0));
    thread_ = std::thread([this] { (void)app_->Serve(); });
  }
  // Does nothing when no server runs, so TearDown can call it after a skipped SetUp. Shutdown
  // makes Serve return, join waits for that, and only then is app_ destroyed, because the thread
  // uses it until the join.
  void stop() {
    if (!app_) return;
    app_->Shutdown();
    thread_.join();
    app_.reset();
  }
  uint16_t port() const { return app_->Port(); }

  // A site whose pages come from origin.
  domain::Tenant site(const std::string& name, const std::string& origin, int difficulty = 4) {
    domain::Tenant t{.Name = name,
                     .OrmTenantID = orm::NewID(),
                     .SiteKey = "site-" + name,
                     .SigningSecret = "secret-" + name,
                     .Recipient = "inbox@" + name + ".example",
                     .Origins = {origin},
                     .PowDifficulty = difficulty,
                     .Active = true};
    // The site is stored twice under one OrmTenantID: as the gateway's tenant and in the ORM's
    // tenant registry. Tests later read its submissions through orm::WithTenant with the same ID.
    auto st = repositories::TenantRepository(db()).Create(bg(), t);
    EXPECT_TRUE(st) << st.error().text();
    auto reg = db().tenants().Create(bg(), orm::TenantRecord{.ID = t.OrmTenantID, .Name = name});
    EXPECT_TRUE(reg) << reg.error().text();
    return t;
  }

  // The first proof-of-work solution for a challenge token.
  static std::string solve(const std::string& token, int difficulty) {
    // Counts up from 0 until the server's own check accepts the number. The loop has no bound, so
    // the difficulty has to stay low, 4 in these tests.
    for (int i = 0;; ++i)
      if (pipeline::VerifyPow(token, std::to_string(i), difficulty)) return std::to_string(i);
  }

  // A submit for site "shop" with a fresh challenge of the running server, solved.
  orm::ojson solvedSubmit() {
    // The site has to exist with this origin and the default difficulty of 4, which solve() is
    // given here too. Each call asks for a new challenge because the gateway accepts a token once.
    auto ch = Do(port(), "GET", "/v1/challenge?site=site-shop", {"Origin: https://shop.example"});
    EXPECT_EQ(ch.status, 200) << ch.body;
    const std::string token = (*orm::jsonParse(ch.body))["challenge"];
    return {{"site", "site-shop"},
            {"challenge", token},
            {"pow_solution", solve(token, 4)},
            {"fields", {{"name", "Ada"}}}};
  }

  // Logs in through the service, not over HTTP, so the router's login window does not count it. It
  // relies on the fixture giving users this password; a failed login returns an empty token.
  std::string tokenOf(const domain::User& u) {
    auto r = auth_->Login(bg(), u.Username, "password-123");
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->Token : "";
  }
  std::string keyOf(const domain::User& u, std::string scope) {
    auto k = apiKeys_->Create(bg(), "test", scope, std::nullopt, u.ID);
    EXPECT_TRUE(k) << k.error().text();
    return k ? k->Key : "";
  }

  // Declared before app_, so that they are destroyed after it.
  std::unique_ptr<services::AuthService> auth_;
  std::unique_ptr<services::APIKeyService> apiKeys_;
  std::unique_ptr<services::UserService> users_;
  std::shared_ptr<reputation::Service> rep_;
  std::unique_ptr<services::GatewayService> gateway_;
  std::unique_ptr<Application> app_;
  std::thread thread_;
};

// The pair of cases on /api/v1/apikeys/x/y shows that the group's permission is checked before the
// path is looked up: the viewer gets 403 and the admin 404 for the same address. A wrong key
// beside a good token gives 401, so a key that is sent decides alone and nothing falls back to the
// token.
TEST_P(AppTest, AuthenticationByKeyOrToken) {
  auto admin = addUser({.name = "chefin"});
  auto viewer = addUser({.name = "leser", .roles = {"viewer"}});
  start();
  const std::string adminToken = tokenOf(admin), viewerToken = tokenOf(viewer);
  // Both keys belong to the admin, so a refusal of the read-only one comes from its scope and not
  // from the user's rights.
  const std::string rw = keyOf(admin, "readwrite"), ro = keyOf(admin, "read");
  // The user list answers 200 and a new user sent without a JSON type 400: both show the request
  // got past the guards.
  struct Case {
    std::string name, method, target;
    std::vector<std::string> headers;
    int status;
    // Empty when only the status is checked.
    std::string body;
  } cases[] = {
      {"anonymous", "GET", "/api/v1/users", {}, 401, R"({"error":"Anmeldung erforderlich"})"},
      {"admin token", "GET", "/api/v1/users", {"Authorization: Bearer " + adminToken}, 200, ""},
      {"viewer token lacks the permission",
       "POST",
       "/api/v1/users",
       {"Authorization: Bearer " + viewerToken},
       403,
       R"({"error":"fehlende Berechtigung: users:write"})"},
      {"viewer token on the apikeys group",
       "GET",
       "/api/v1/apikeys/x/y",
       {"Authorization: Bearer " + viewerToken},
       403,
       R"({"error":"fehlende Berechtigung: apikeys:manage"})"},
      {"admin on an unknown path below the group",
       "GET",
       "/api/v1/apikeys/x/y",
       {"Authorization: Bearer " + adminToken},
       404,
       R"({"error":"unbekannter API-Endpunkt"})"},
      {"forged token",
       "GET",
       "/api/v1/users",
       {"Authorization: Bearer " + adminToken + "x"},
       401,
       ""},
      {"read-write key", "POST", "/api/v1/users", {"X-API-Key: " + rw}, 400, ""},
      {"read-only key reads", "GET", "/api/v1/users", {"X-API-Key: " + ro}, 200, ""},
      {"read-only key on login",
       "POST",
       "/api/v1/auth/login",
       {"X-API-Key: " + ro},
       403,
       R"j({"error":"API-Key hat nur Lese-Rechte (scope: read)"})j"},
      {"read-only key on submit",
       "POST",
       "/v1/submit",
       {"X-API-Key: " + ro},
       403,
       R"j({"error":"API-Key hat nur Lese-Rechte (scope: read)"})j"},
      {"bad key and good token",
       "GET",
       "/api/v1/users",
       {"X-API-Key: pel_wrong", "Authorization: Bearer " + adminToken},
       401,
       ""},
  };
  for (const auto& tc : cases) {
    auto res = Do(port(), tc.method, tc.target, tc.headers, tc.method == "POST" ? "{}" : "");
    EXPECT_EQ(res.status, tc.status) << tc.name << ": " << res.body;
    if (!tc.body.empty()) {
      EXPECT_EQ(res.body, tc.body) << tc.name;
    }
  }
}

TEST_P(AppTest, ChallengeAndSubmitThroughTheGateway) {
  auto t = site("shop", "https://shop.example");
  start([](Deps& d) { d.TrustedProxies = {"loopback"}; });

  auto ch = Do(port(), "GET", "/v1/challenge?site=site-shop", {"Origin: https://shop.example"});
  ASSERT_EQ(ch.status, 200) << ch.body;
  EXPECT_EQ(ch.header("Cache-Control"), "no-store");
  EXPECT_EQ(ch.header("Access-Control-Allow-Origin"), "https://shop.example");
  auto j = orm::jsonParse(ch.body);
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->is_object());
  EXPECT_EQ(j->size(), 2u) << ch.body;  // no "altcha" member for a site without it
  EXPECT_TRUE(ch.body.starts_with(R"({"challenge":")")) << ch.body;
  EXPECT_NE(ch.body.find(R"(","pow_difficulty":4})"), std::string::npos) << ch.body;
  std::string token = (*j)["challenge"];
  const std::string solution = solve(token, 4);

  // "Origin" and "IP" in the body change nothing: the header and the client address win.
  orm::ojson body = {{"site", "site-shop"},
                     {"challenge", token},
                     {"pow_solution", solution},
                     {"hp", ""},
                     {"fields", {{"name", "Ada"}, {"nachricht", "Hallo"}}},
                     {"Origin", "https://evil.example"},
                     {"IP", "203.0.113.66"}};
  // Opened before the submit, so that the events it stores are caught.
  auto watcher = orm::Watch<domain::Submission>(db(), 100);
  auto ok = Do(port(), "POST", "/v1/submit",
               {"Content-Type: application/json", "Origin: https://shop.example",
                "X-Forwarded-For: 6.6.6.6, 198.51.100.23"},
               orm::jsonDump(body));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"ok":true})");

  orm::Unwatch(db(), watcher);
  // The answer does not name the new submission, so its ID is taken from the stored events.
  // Without an event id stays empty and the test ends at the assertion.
  std::optional<orm::ID> id;
  while (auto ev = watcher->poll()) id = orm::ParseID(ev->Subject).value();
  ASSERT_TRUE(id);
  auto sub = orm::Load<domain::Submission>(orm::WithTenant(bg(), t.OrmTenantID), db(), *id);
  ASSERT_TRUE(sub) << sub.error().text();
  EXPECT_EQ((*sub)->Origin, "https://shop.example");
  EXPECT_EQ((*sub)->IPHash, gateway_->HashIP("198.51.100.23"));

  // The same token again is a replay: refused like everything else.
  auto again =
      Do(port(), "POST", "/v1/submit",
         {"Content-Type: application/json", "Origin: https://shop.example"}, orm::jsonDump(body));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"({"ok":false,"reason":"rejected"})");

  // An unknown site gets the same status and body as the replay above, so the answer does not tell
  // which check refused the request.
  auto unknown = Do(port(), "GET", "/v1/challenge?site=nope", {"Origin: https://shop.example"});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, R"({"ok":false,"reason":"rejected"})");
}

// A body nested deeper than 64 levels is refused while it is read, with the endpoint's own answer
// for a body it cannot decode; 64 levels, in a member that nobody reads, still go through.
TEST_P(AppTest, DeeplyNestedBodiesGetTheEndpointsBadRequestAnswer) {
  addUser({.name = "chefin"});
  site("shop", "https://shop.example");
  start();
  // The body object with a member "pad" of depth - 1 nested arrays: depth levels in all.
  auto nested = [](const orm::ojson& body, size_t depth) {
    // Swaps the closing brace for one more member, so body must be an object with at least one
    // member. With depth 3 the pad is [[]], two arrays inside the object, which makes three
    // levels.
    std::string text = orm::jsonDump(body);
    text.pop_back();
    return text + R"(,"pad":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  const std::vector<std::string> json = {"Content-Type: application/json",
                                         "Origin: https://shop.example"};
  struct Case {
    size_t depth;
    int submitStatus;
    std::string submitBody;
    int loginStatus;
  } cases[] = {
      {64, 200, R"({"ok":true})", 200},
      {65, 400, R"({"ok":false,"reason":"rejected"})", 400},
  };
  for (const auto& tc : cases) {
    // A new challenge per case: the case of 64 levels uses its token up, and the refusal of 65
    // must come from the depth alone.
    const orm::ojson submit = solvedSubmit();
    auto res = Do(port(), "POST", "/v1/submit", json, nested(submit, tc.depth));
    EXPECT_EQ(res.status, tc.submitStatus) << tc.depth;
    EXPECT_EQ(res.body, tc.submitBody) << tc.depth;

    auto login = Do(port(), "POST", "/api/v1/auth/login", json,
                    nested({{"username", "chefin"}, {"password", "password-123"}}, tc.depth));
    EXPECT_EQ(login.status, tc.loginStatus) << tc.depth << ": " << login.body;
    if (tc.loginStatus == 400) {
      EXPECT_EQ(login.body, R"({"error":"ungültiger Request-Body"})");
    }
  }
}

// A body of more values than the bound is refused while it is read, with the endpoint's own answer
// for a body it cannot decode; a body of just as many, in a member that nobody reads, still goes
// through, on the public side, at the login and behind the guards.
TEST_P(AppTest, WideBodiesGetTheEndpointsBadRequestAnswer) {
  auto admin = addUser({.name = "chefin"});
  site("shop", "https://shop.example");
  start();
  const std::string adminToken = tokenOf(admin);
  // The body with a member "pad" of zeros, values in all: the object, its members, the pad.
  auto wide = [](const orm::ojson& body, size_t values) {
    // Counts a value itself and what is inside it, but not member names. The login body gives 3:
    // the object and two strings.
    std::function<size_t(const orm::ojson&)> count = [&](const orm::ojson& j) {
      size_t n = 1;
      if (j.is_structured())
        for (const auto& e : j) n += count(e);
      return n;
    };
    // One more is taken off for the pad array itself. For the login body and 10 values that leaves
    // 6 zeros: 3 + 1 + 6 = 10. values must be at least count(body) + 1, or the unsigned
    // subtraction would wrap.
    const size_t zeros = values - count(body) - 1;
    std::string text = orm::jsonDump(body);
    text.pop_back();
    text += R"(,"pad":[)";
    for (size_t i = 0; i < zeros; ++i) text += i ? ",0" : "0";
    return text + "]}";
  };
  const std::vector<std::string> json = {"Content-Type: application/json",
                                         "Origin: https://shop.example"};
  std::vector<std::string> asAdmin = json;
  asAdmin.push_back("Authorization: Bearer " + adminToken);
  const std::string badBody = R"({"error":"ungültiger Request-Body"})";
  struct Case {
    size_t values;
    int submitStatus;
    std::string submitBody;
    int loginStatus, createStatus;
  } cases[] = {
      {orm::kJsonMaxValues, 200, R"({"ok":true})", 200, 201},
      {orm::kJsonMaxValues + 1, 400, R"({"ok":false,"reason":"rejected"})", 400, 400},
  };
  for (const auto& tc : cases) {
    const orm::ojson submit = solvedSubmit();
    auto res = Do(port(), "POST", "/v1/submit", json, wide(submit, tc.values));
    EXPECT_EQ(res.status, tc.submitStatus) << tc.values;
    EXPECT_EQ(res.body, tc.submitBody) << tc.values;

    auto login = Do(port(), "POST", "/api/v1/auth/login", json,
                    wide({{"username", "chefin"}, {"password", "password-123"}}, tc.values));
    EXPECT_EQ(login.status, tc.loginStatus) << tc.values << ": " << login.body;
    if (tc.loginStatus == 400) {
      EXPECT_EQ(login.body, badBody);
    }

    // A name per case, because the first case really creates its user and a second one of that
    // name could be refused for a reason other than the size.
    const std::string name = "neu" + std::to_string(tc.values);
    auto created = Do(port(), "POST", "/api/v1/users", asAdmin,
                      wide({{"username", name},
                            {"email", name + "@example.org"},
                            {"password", "password-123"},
                            {"roles", {"viewer"}}},
                           tc.values));
    EXPECT_EQ(created.status, tc.createStatus) << tc.values << ": " << created.body;
    if (tc.createStatus == 400) {
      EXPECT_EQ(created.body, badBody);
    }
  }
}

// ---- browser

std::string runCommand(const std::string& cmd) {
  // Returns what the command wrote to its standard output, and an empty string also if it could
  // not be started. The exit status is dropped, so the caller has to judge by the text.
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The pieces need a fixed order: the page holds the service's port, the page server serves that
// page, and the site's allowed origin holds the page server's port. Service and page differ in
// port and so in origin, which makes the browser apply its CORS rules to the script's requests.
TEST_P(AppTest, ClientScriptInChromiumPostsTheForm) {
  if (!onSQLite()) GTEST_SKIP() << "the browser side does not depend on the database";
  if (::access("/usr/bin/chromium", X_OK) != 0) {
    // Under CI a missing browser fails the test, so that it cannot drop out unnoticed; elsewhere
    // it is only skipped.
    if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
      FAIL() << "chromium is missing";
    GTEST_SKIP() << "chromium is missing (scripts/install-deps.sh)";
  }
  start();
  const std::string svc = "http://127.0.0.1:" + std::to_string(port());
  // Written before the page server starts, which orders it before the server's reads.
  const std::string page =
      R"(<!doctype html><html lang="de"><head><meta charset="utf-8"><title>Kunde</title></head><body>
<form id="contact" data-gateway-site="site-browser" data-gateway-url=")" +
      svc + R"(/" data-gateway-form="kontakt">
  <input name="name"> <input name="_gw_reply" type="email"> <textarea name="message"></textarea>
  <label><input type="checkbox" name="topics" value="a"> A</label>
  <label><input type="checkbox" name="topics" value="b"> B</label>
  <input type="file" name="anhang">
  <button type="submit">Senden</button>
</form>
<form id="bare" data-gateway-site="site-browser"><input name="x"><button type="submit">Los</button></form>
<form id="broken" data-gateway-site="gibt-es-nicht" data-gateway-url=")" +
      svc + R"(" data-gateway-error="Leider nicht.">
  <input name="y"><button type="submit">Los</button>
</form>
<script src=")" +
      svc + R"(/pelorin.js" defer></script>
</body></html>)";
  // A customer page whose policy forbids inline styles: the honeypot must still be off-screen.
  server::testsupport::RunningServer pages([&](server::Request&, server::Response& res) {
    res.set("Content-Type", "text/html; charset=utf-8");
    res.set("Content-Security-Policy", "style-src 'self'");
    res.setBody(page);
  });
  const std::string pageOrigin = "http://127.0.0.1:" + std::to_string(pages.port());
  auto t = site("browser", pageOrigin, 8);

  auto watcher = orm::Watch<domain::Submission>(db(), 100);
  // The output has to be one JSON object. Error output is merged in, so a crash makes the parse
  // below fail and shows up in the message.
  std::string out = runCommand(
      "node " + std::string(PELORIN_SOURCE_DIR) + "/internal/api/public/client/browser_check.mjs " +
      std::string(PELORIN_SOURCE_DIR) + "/frontend " + pageOrigin + "/ 2>&1");
  orm::Unwatch(db(), watcher);
  auto j = orm::jsonParse(out);
  ASSERT_TRUE(j && j->is_object()) << out;
  const auto& r = *j;
  EXPECT_EQ(r["errors"], orm::json::array()) << out;
  // A form without data-gateway-url is left alone: it gets neither honeypot nor status line.
  EXPECT_EQ(r["bare"], orm::json::parse(R"({"honeypot":false,"status":false})")) << out;
  EXPECT_EQ(r["setup"]["hpType"], "text") << out;
  EXPECT_EQ(r["setup"]["hpTab"], -1) << out;
  EXPECT_EQ(r["setup"]["hpAuto"], "off") << out;
  EXPECT_EQ(r["setup"]["hpHidden"], "true") << out;
  EXPECT_EQ(r["setup"]["hpOffScreen"], true) << out;
  EXPECT_EQ(r["setup"]["statusLive"], "polite") << out;
  EXPECT_EQ(r["setup"]["statusText"], "") << out;
  EXPECT_EQ(r["contact"]["state"], "success") << out;
  EXPECT_EQ(r["contact"]["text"], "Vielen Dank! Ihre Nachricht wurde gesendet.") << out;
  EXPECT_EQ(r["contact"]["nameAfter"], "") << out;
  EXPECT_EQ(r["contact"]["buttonDisabled"], false) << out;
  // This form's site does not exist, and its data-gateway-error text is what the visitor sees.
  EXPECT_EQ(r["broken"], "Leider nicht.") << out;
  // The bot is told of success although its submission is blocked, so it does not learn that it
  // was caught.
  EXPECT_EQ(r["bot"], "success") << out;

  // The visitor's submission arrived with the page's fields; the bot's, which filled the
  // honeypot, is recorded as blocked.
  std::vector<orm::ID> ids;
  // One submission can store several events, so an ID is kept once, in the order of first
  // appearance. That order makes ids[0] the visitor's and ids[1] the bot's.
  while (auto ev = watcher->poll()) {
    auto id = orm::ParseID(ev->Subject).value();
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  ASSERT_EQ(ids.size(), 2u) << out;
  auto bot = orm::Load<domain::Submission>(orm::WithTenant(bg(), t.OrmTenantID), db(), ids[1]);
  ASSERT_TRUE(bot) << bot.error().text();
  EXPECT_EQ((*bot)->Status, domain::StatusBlocked);
  EXPECT_EQ((*bot)->Reason, "honeypot");
  auto sub = orm::Load<domain::Submission>(orm::WithTenant(bg(), t.OrmTenantID), db(), ids[0]);
  ASSERT_TRUE(sub) << sub.error().text();
  EXPECT_EQ((*sub)->Origin, pageOrigin);
  EXPECT_EQ((*sub)->FormID, "kontakt");
  // The _gw_reply input becomes the reply address and is not among the fields, as the full
  // comparison below shows.
  EXPECT_EQ((*sub)->ReplyTo, "ada@example.org");
  // The file input is left out; the two checked boxes of one name arrive as one field.
  const std::map<std::string, std::string> want = {
      {"message", "Guten Tag, eine Frage zum Angebot."},
      {"name", "Ada Lovelace"},
      {"topics", "a, b"}};
  EXPECT_EQ((*sub)->Fields, want);
}

ORM_STORAGE_TESTS(AppTest);

}  // namespace
}  // namespace router
