/*
 * Drives the admin REST API over real HTTP connections and compares statuses and, in many places,
 * whole response bodies. The fixture stores an admin and a viewer, starts an application over the
 * test database and stops it before the database goes. Tests log in through the API for a token,
 * arrange data either through requests or directly through services and repositories, then send
 * the request under test. Submissions are appended as events, so a test that reads lists or stats
 * first waits for the background worker. Time comes from a clock the tests move by hand, while
 * waiting for threads and sockets uses real time. The error mapping is also tested as plain
 * functions, without an application.
 */
#include "internal/api/controllers/controllers.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "internal/api/controllers/app_testing.h"
#include "internal/api/controllers/errors.h"
#include "internal/api/controllers/views.h"
#include "internal/api/server/client_testing.h"
#include "internal/mailer/smtp_testing.h"
#include "internal/password/password.h"
#include "internal/services/account_testing.h"
#include "orm/crud/query.h"
#include "orm/crud/repo_core.h"
#include "orm/es/aggregate.h"
#include "orm/sql/queryer.h"

namespace controllers {
namespace {

using namespace std::chrono_literals;
using server::testsupport::ClientResponse;
using Headers = std::vector<std::string>;

// Shared by the users the tests log in as. The login bodies further down spell it out as a
// literal, so a change here has to be made there too.
constexpr std::string_view kPassword = "password-123";
const std::string kJSON = "Content-Type: application/json";

// Builds the expected error answer with the ORM's own JSON writer, so a comparison with the
// response body is byte for byte, escaping of umlauts and dashes included.
std::string errorBody(std::string_view message) {
  return orm::jsonDump(orm::ojson{{"error", message}});
}

// A body that is no JSON is recorded as a failure together with its text, and the caller goes on
// with a null value. The failure is not fatal because a function that returns a value cannot use
// the ASSERT macros.
orm::json parsed(const ClientResponse& r) {
  auto j = orm::jsonParse(r.body);
  EXPECT_TRUE(j) << r.body;
  return j ? *j : orm::json();
}

// Fixture for tests that need the running application. The base class supplies the database, the
// movable clock, addUser and stored; this class adds two users, the application and helpers that
// speak HTTP. It is parameterised, so its tests run once per storage instantiated at the end.
class AdminAPITest : public services::testsupport::AccountServiceTest {
 protected:
  // A fatal failure or a skip in the base only returns from the base's own SetUp, so both are
  // asked for here before the database is used.
  void SetUp() override {
    AccountServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = addUser({.name = "admin", .password = std::string(kPassword)});
    clock_.advance(std::chrono::seconds(1));  // users are listed oldest first
    viewer_ = addUser({.name = "vera", .password = std::string(kPassword), .roles = {"viewer"}});
    // The application is started last, when both users are stored. The lambda calls the virtual
    // deps(); gtest calls SetUp after construction, so the override of a derived fixture is the
    // one that runs.
    app_ = std::make_unique<testsupport::AdminApp>(db(), [this](router::Deps& d) { deps(d); });
  }
  // The application works on the base's database and has a background worker, so it has to be gone
  // before the base tears the database down.
  void TearDown() override {
    app_.reset();
    AccountServiceTest::TearDown();
  }
  // Hook for derived fixtures to change the router's dependencies before the application starts.
  // The default leaves them as they are.
  virtual void deps(router::Deps&) {}

  // Sends one request and waits for its answer. The JSON content type is added only when there is
  // a body, so a test that needs the header with an empty body, or another content type, calls Do
  // itself.
  ClientResponse call(std::string_view method, std::string_view target, Headers headers = {},
                      std::string_view body = {}) {
    if (!body.empty()) headers.push_back(kJSON);
    return server::testsupport::Do(app_->port(), method, target, headers, body);
  }

  // Logs in through the API rather than forging a token, so each call costs a password hash and
  // works only for users stored with kPassword. The result holds exactly one header, which is why
  // callers may take element 0 and combine it with others.
  Headers bearer(std::string_view username) {
    auto r = call("POST", "/api/v1/auth/login", {},
                  fmt::format(R"({{"username":"{}","password":"{}"}})", username, kPassword));
    EXPECT_EQ(r.status, 200) << r.body;
    return {"Authorization: Bearer " + parsed(r).value("token", "")};
  }
  // Creates a plain route to an SMTP server on loopback; gives the path of its test mail.
  std::string testMailPath(const Headers& admin, std::string_view name, int64_t port) {
    // The format string is split over two raw literals, and doubled braces stand for single ones
    // in the JSON. No password is sent, so the mailer has only host, port and sender to work with.
    auto route = call("POST", "/api/v1/routes", admin,
                      fmt::format(R"({{"name":"{}","host":"127.0.0.1","port":{},)"
                                  R"("tls_mode":"plain","from_address":"a@example.org"}})",
                                  name, port));
    EXPECT_EQ(route.status, 201) << route.body;
    return "/api/v1/routes/" + parsed(route).value("id", "") + "/test";
  }
  // Creates the key through the service, not the API, so a test can give a key to a user who may
  // not manage keys. If creation fails, the header carries an empty key and the failure is already
  // recorded.
  Headers apiKey(const domain::User& owner, std::string_view scope) {
    auto k = app_->keys.Create(bg(), "key", scope, std::nullopt, owner.ID);
    EXPECT_TRUE(k) << k.error().text();
    return {"X-API-Key: " + (k ? k->Key : "")};
  }

  // Stores an active tenant without a route, bypassing the API. The result is a snapshot: after a
  // rotation or an update it still holds the old values, which some tests use for comparison.
  domain::Tenant makeTenant(std::string name) {
    services::TenantInput in{
        .Name = std::move(name), .Recipient = "owner@example.org", .Active = true};
    auto t = app_->tenants.Create(bg(), in);
    EXPECT_TRUE(t) << t.error().text();
    return t ? *t : domain::Tenant{};
  }

  // A new submission of the tenant with the given events.
  template <class... P>
  orm::ID record(const domain::Tenant& t, const P&... events) {
    // Appends the events in the given order in a single call to a new aggregate. The context
    // carries OrmTenantID, the key that separates tenants in storage, whereas the request paths
    // use the tenant's ID.
    auto sub = orm::New<domain::Submission>(db());
    auto r = orm::Append(*sub, orm::WithTenant(bg(), t.OrmTenantID), events...);
    EXPECT_TRUE(r) << r.error().text();
    return sub->AggregateID();
  }

  // Lists read the read model, which the background worker fills after each append.
  void awaitProjected(const domain::Tenant& t, int64_t n) {
    // The deadline runs on the steady clock because the worker is a real thread; the test clock
    // stands still unless a test moves it.
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < giveUp) {
      // The count is limited to this tenant by the context, so submissions of other tenants in the
      // same test do not disturb it.
      auto c = orm::Query<domain::Submission>(db(), orm::WithTenant(bg(), t.OrmTenantID)).Count();
      ASSERT_TRUE(c) << c.error().text();
      // Compares for equality, so n is the tenant's total number of submissions, not the number
      // just added. A larger count would run into the deadline.
      if (*c == n) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the worker did not project " << n << " submissions";
  }

  domain::User admin_, viewer_;
  std::unique_ptr<testsupport::AdminApp> app_;
};

// First event of a submission, with fixed origin, hash and form; Fields is left unset, which the
// view shows as an empty object. The time is dereferenced unchecked, so pass only a literal that
// parses.
domain::SubmissionReceived received(std::string_view at) {
  return domain::SubmissionReceived{.At = *orm::parseTime(at),
                                    .Origin = "https://shop.example",
                                    .IPHash = "0123abcd",
                                    .FormID = "contact"};
}

// ---- guards

TEST_P(AdminAPITest, EveryAdminRouteRefusesWhoMayNot) {
  // Fresh IDs that name nothing. A request that passes the guards therefore ends in some other
  // status, such as 404, and leaves no existing record changed by these paths.
  const std::string id = orm::NewID().String(), sid = orm::NewID().String();
  struct Route {
    std::string method, path, permission;  // permission empty: any authenticated user
  } routes[] = {
      {"GET", "/auth/me", ""},
      {"GET", "/users", "users:read"},
      {"GET", "/users/" + id, "users:read"},
      {"POST", "/users", "users:write"},
      {"PUT", "/users/" + id + "/roles", "roles:write"},
      {"DELETE", "/users/" + id, "users:write"},
      {"GET", "/roles", "roles:read"},
      {"GET", "/apikeys", "apikeys:manage"},
      {"POST", "/apikeys", "apikeys:manage"},
      {"DELETE", "/apikeys/" + id, "apikeys:manage"},
      {"GET", "/tenants", "tenants:read"},
      {"GET", "/tenants/" + id, "tenants:read"},
      {"POST", "/tenants", "tenants:write"},
      {"PUT", "/tenants/" + id, "tenants:write"},
      {"POST", "/tenants/" + id + "/active", "tenants:write"},
      {"POST", "/tenants/" + id + "/rotate-secret", "tenants:write"},
      {"DELETE", "/tenants/" + id, "tenants:write"},
      {"GET", "/tenants/" + id + "/submissions", "submissions:read"},
      {"GET", "/tenants/" + id + "/submissions/" + sid, "submissions:read"},
      {"GET", "/tenants/" + id + "/submissions/" + sid + "/history", "submissions:read"},
      {"POST", "/tenants/" + id + "/submissions/" + sid + "/release", "quarantine:manage"},
      {"POST", "/tenants/" + id + "/submissions/" + sid + "/discard", "quarantine:manage"},
      {"GET", "/tenants/" + id + "/stats", "submissions:read"},
      {"GET", "/stats/traffic", "submissions:read"},
      {"GET", "/routes", "routes:read"},
      {"POST", "/routes", "routes:write"},
      {"PUT", "/routes/" + id, "routes:write"},
      {"DELETE", "/routes/" + id, "routes:write"},
      {"POST", "/routes/" + id + "/test", "routes:write"},
      {"GET", "/blocklist", "blocklist:manage"},
      {"POST", "/blocklist", "blocklist:manage"},
      {"DELETE", "/blocklist/" + id, "blocklist:manage"},
  };
  // What the viewer role grants, plus the empty string that marks routes open to any authenticated
  // user. Routes with another permission must answer 403 and name that permission.
  const std::set<std::string> viewerMay = {"", "tenants:read", "routes:read", "submissions:read"};
  const Headers viewer = bearer("vera");
  // The key belongs to the admin, who has the permissions, so a refused write can come only from
  // the key's read scope.
  const Headers readKey = apiKey(admin_, "read");
  // A wrong key beside a valid token must still give 401: once a key is sent it decides, and there
  // is no falling back to the token.
  const Headers wrongKeyGoodToken = {"X-API-Key: pel_wrong", bearer("admin")[0]};
  for (const auto& r : routes) {
    const std::string target = "/api/v1" + r.path, what = r.method + " " + r.path;
    // Writes get an empty object so that there is a JSON body to send; GET and DELETE go without
    // one.
    const std::string body = r.method == "POST" || r.method == "PUT" ? "{}" : "";

    auto anon = call(r.method, target, {}, body);
    EXPECT_EQ(anon.status, 401) << what;
    EXPECT_EQ(anon.body, errorBody("Anmeldung erforderlich")) << what;
    EXPECT_EQ(call(r.method, target, wrongKeyGoodToken, body).status, 401) << what;

    auto v = call(r.method, target, viewer, body);
    // For a permitted route only 401 and 403 are ruled out. The exact status depends on the
    // handler, since the ID is unknown and the body has no members.
    if (viewerMay.contains(r.permission)) {
      EXPECT_NE(v.status, 401) << what;
      EXPECT_NE(v.status, 403) << what;
    } else {
      EXPECT_EQ(v.status, 403) << what;
      EXPECT_EQ(v.body, errorBody("fehlende Berechtigung: " + r.permission)) << what;
    }

    // With the read key the method alone decides: GET passes even where the viewer is refused,
    // such as /users, and POST, PUT and DELETE give the scope error.
    auto k = call(r.method, target, readKey, body);
    if (r.method == "GET") {
      EXPECT_NE(k.status, 401) << what;
      EXPECT_NE(k.status, 403) << what;
    } else {
      EXPECT_EQ(k.status, 403) << what;
      EXPECT_EQ(k.body, errorBody("API-Key hat nur Lese-Rechte (scope: read)")) << what;
    }
  }
  // The one route here that answers without credentials, which is why it is not in the table.
  EXPECT_EQ(call("GET", "/api/v1/system/info").status, 200);
}

// ---- login

TEST_P(AdminAPITest, Login) {
  // This user has the right password and differs only in being inactive. The answer must be the
  // same as for an unknown name or a wrong password, so that it does not tell which of them
  // applied.
  addUser({.name = "gone", .password = std::string(kPassword), .active = false});
  const std::string creds = "ungültige Anmeldedaten";
  // Two kinds of refusal are kept apart: a missing member or a wrong type is 400, credentials that
  // do not match are 401. Names are compared without trimming, and member names are matched in any
  // case.
  struct Case {
    std::string name, body;
    int status;
    std::string error;  // empty: success
  } cases[] = {
      {"no password", R"({"username":"admin"})", 400, "username und password sind erforderlich"},
      {"no user name", R"({"password":"password-123"})", 400,
       "username und password sind erforderlich"},
      {"wrong password", R"({"username":"admin","password":"password-124"})", 401, creds},
      {"unknown user", R"({"username":"nobody","password":"password-123"})", 401, creds},
      {"disabled user", R"({"username":"gone","password":"password-123"})", 401, creds},
      {"name not trimmed", R"({"username":" admin","password":"password-123"})", 401, creds},
      {"number as name", R"({"username":1,"password":"password-123"})", 400,
       "ungültiger Request-Body"},
      {"members in any case", R"({"UserName":"admin","PASSWORD":"password-123"})", 200, ""},
  };
  for (const auto& tc : cases) {
    auto r = call("POST", "/api/v1/auth/login", {}, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.name;
    if (!tc.error.empty()) {
      EXPECT_EQ(r.body, errorBody(tc.error)) << tc.name;
    }
  }
  // Goes around call(), which would drop the content type for an empty body. With the JSON type
  // present, the 400 comes from the empty body itself.
  auto empty = server::testsupport::Do(app_->port(), "POST", "/api/v1/auth/login", {kJSON}, "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, errorBody("ungültiger Request-Body"));

  auto ok =
      call("POST", "/api/v1/auth/login", {}, R"({"username":"admin","password":"password-123"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto j = parsed(ok);
  const std::string token = j.value("token", "");
  // The token differs on each login, so it is taken from the answer and put into the expected
  // body. The user is read from the database again instead of using the copy made in SetUp.
  EXPECT_EQ(ok.body, orm::jsonDump(loginResponse(token, stored(admin_.ID))));
  auto me = call("GET", "/api/v1/auth/me", {"Authorization: Bearer " + token});
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body, orm::jsonDump(toProfile(stored(admin_.ID))));
  // An API key stands for its owner.
  EXPECT_EQ(call("GET", "/api/v1/auth/me", apiKey(viewer_, "read")).body,
            orm::jsonDump(toProfile(stored(viewer_.ID))));
}

// Same fixture with room for two failed logins, so a test can use up the window with a few
// requests. The bearer helper logs in through the same window but with a good password.
class LoginWindowTest : public AdminAPITest {
  void deps(router::Deps& d) override { d.LoginMaxAttempts = 2; }
};

TEST_P(LoginWindowTest, FailedLoginsCountAndGoodOnesDoNot) {
  const std::string good = R"({"username":"admin","password":"password-123"})";
  const std::string bad = R"({"username":"admin","password":"wrong-password"})";
  // Three successes are one more than the limit of two. If they counted, the third would already
  // give 429.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("POST", "/api/v1/auth/login", {}, good).status, 200);
  EXPECT_EQ(call("POST", "/api/v1/auth/login", {}, bad).status, 401);
  EXPECT_EQ(call("POST", "/api/v1/auth/login", {}, bad).status, 401);
  // After two failures even the right password is refused, which shows that the window is asked
  // before the credentials are checked.
  auto limited = call("POST", "/api/v1/auth/login", {}, good);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, errorBody("Rate-Limit überschritten — bitte später erneut versuchen"));
}

// The windows answer before the hash lane: while every hash is held, an attempt they let
// through waits for its hash, and one they refuse still gets its 429 at once.
TEST_P(LoginWindowTest, RefusedAttemptsDoNotWaitForAHash) {
  const std::string bad = R"({"username":"admin","password":"wrong-password"})";
  const std::string request =
      server::testsupport::RawRequest("POST", "/api/v1/auth/login", {kJSON}, bad);
  EXPECT_EQ(call("POST", "/api/v1/auth/login", {}, bad).status, 401);  // the first of two
  // Declared outside the block so that the connection outlives the hold; its answer can come only
  // once the hash is let go.
  server::testsupport::Conn admitted(app_->port());
  {
    password::detail::HoldRuns hold;
    admitted.send(request);  // the second
    // Waits until the second attempt has reached its hash, and so has passed the window. Without
    // this the third request could overtake it and the two would swap roles.
    hold.awaitWaiting(1);
    server::testsupport::Conn refused(app_->port());
    refused.send(request);
    // The read is bounded to five seconds because the hold is still in force: a refused attempt
    // that had queued for a hash would otherwise block the test for good.
    auto r = refused.read(false, 5'000);
    ASSERT_TRUE(r) << "the refused attempt waited for the hash lane";
    EXPECT_EQ(r->status, 429);
    EXPECT_FALSE(r->header("Retry-After").empty());
    EXPECT_EQ(r->body, errorBody("Rate-Limit überschritten — bitte später erneut versuchen"));
  }
  // The hold ended with the block, so the admitted attempt now finishes its hash and fails on the
  // password, not on the window.
  auto r = admitted.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

// ---- path IDs and bodies

TEST_P(AdminAPITest, BadPathIDAnswersBeforeTheBody) {
  // The bodies are empty or do not decode, so a handler that read its body first would answer with
  // the body error instead of the ID error. The admin's token rules out a refusal by the guards.
  const Headers admin = bearer("admin");
  // A valid ID for the paths with two IDs, where only the other one is malformed. With one more
  // character appended it also serves as an ID that is too long.
  const std::string id = orm::NewID().String();
  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"GET", "/users/abc", ""},
      {"PUT", "/users/abc/roles", "not json"},
      {"DELETE", "/users/abc", ""},
      {"DELETE", "/apikeys/" + id + "x", ""},
      {"GET", "/tenants/abc", ""},
      {"PUT", "/tenants/abc", ""},
      {"POST", "/tenants/abc/active", ""},
      {"POST", "/tenants/abc/rotate-secret", ""},
      {"DELETE", "/tenants/abc", ""},
      {"GET", "/tenants/abc/submissions", ""},
      {"GET", "/tenants/" + id + "/submissions/abc", ""},
      {"GET", "/tenants/abc/submissions/" + id + "/history", ""},
      {"POST", "/tenants/" + id + "/submissions/abc/release", ""},
      {"POST", "/tenants/abc/submissions/" + id + "/discard", ""},
      {"GET", "/tenants/abc/stats", ""},
      {"PUT", "/routes/x", R"({"name":1})"},
      {"DELETE", "/routes/x", ""},
      {"POST", "/routes/x/test", ""},
      {"DELETE", "/blocklist/x", ""},
  };
  // Sends the content type even with an empty body, which call() would not do, so that the only
  // thing wrong before the body is the ID.
  for (const auto& tc : cases) {
    auto r = server::testsupport::Do(app_->port(), tc.method, "/api/v1" + tc.path,
                                     {admin[0], kJSON}, tc.body);
    EXPECT_EQ(r.status, 400) << tc.method << " " << tc.path;
    EXPECT_EQ(r.body, errorBody("ungültige ID")) << tc.method << " " << tc.path;
  }
}

TEST_P(AdminAPITest, UndecodableBodies) {
  const Headers admin = bearer("admin");
  // The tenant starts out active, so the check after the loop shows whether one of the refused
  // requests switched it off.
  domain::Tenant t = makeTenant("shop");
  const std::string tenant = "/api/v1/tenants/" + t.ID.String();
  // Besides wrong types, the cases cover limits of integer reading: 1.5 is refused, but so are 1.0
  // and 1e3 although their values are whole, and 9223372036854775808 is one more than a signed
  // 64-bit integer holds. Text after a complete JSON value is refused too. The X-Nothing header
  // stands for a request with no content type.
  struct Case {
    std::string method, path, body, contentType = kJSON;
  } cases[] = {
      {"POST", tenant + "/active", R"({"active":"yes"})"},
      {"POST", tenant + "/active", ""},
      {"POST", tenant + "/active", "null x"},
      {"POST", tenant + "/active", R"({"active":true})", "Content-Type: text/plain"},
      {"POST", tenant + "/active", R"({"active":true})", "X-Nothing: 1"},
      {"POST", "/api/v1/tenants", R"({"name":"n","daily_quota":1.5})"},
      {"POST", "/api/v1/tenants", R"({"name":"n","daily_quota":1.0})"},
      {"POST", "/api/v1/tenants", R"({"name":"n","daily_quota":1e3})"},
      {"PUT", tenant, R"({"daily_quota":9223372036854775808})"},
      {"PUT", tenant, R"({"origins":"https://a.example"})"},
      {"POST", "/api/v1/tenants", "[]"},
      {"POST", "/api/v1/users", R"({"roles":"admin"})"},
      {"PUT", "/api/v1/users/" + admin_.ID.String() + "/roles", R"({"roles":[1]})"},
      {"POST", "/api/v1/apikeys", R"({"name":"k","expires_in_days":"30"})"},
      {"POST", "/api/v1/routes", R"({"port":"25"})"},
      {"POST", "/api/v1/blocklist", R"({"kind":["ip"]})"},
  };
  for (const auto& tc : cases) {
    // Passes the case's own header; call() would add the JSON content type beside it and spoil the
    // two cases about that header.
    auto r = server::testsupport::Do(app_->port(), tc.method, tc.path, {admin[0], tc.contentType},
                                     tc.body);
    EXPECT_EQ(r.status, 400) << tc.method << " " << tc.path << " " << tc.body;
    EXPECT_EQ(r.body, errorBody("ungültiger Request-Body")) << tc.body;
  }
  // Some of the refused bodies did say "active": true or had no usable value; none of them may
  // have changed the tenant.
  EXPECT_TRUE(app_->tenants.Get(bg(), t.ID)->Active);

  // {} is a body without members: it deactivates.
  auto off = call("POST", tenant + "/active", admin, "{}");
  EXPECT_EQ(off.status, 200);
  EXPECT_FALSE(parsed(off)["active"].get<bool>());
  EXPECT_TRUE(
      parsed(call("POST", tenant + "/active", admin, R"({"ACTIVE":true})"))["active"].get<bool>());
}

// ---- views

TEST_P(AdminAPITest, FreshAPIKeyViewByteForByte) {
  auto r = call("POST", "/api/v1/apikeys", bearer("admin"), R"({"name":"ci","scope":"read"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto j = parsed(r);
  // ID, key and creation time are new on each run, so they are taken from the answer and placed
  // into the expected text. What remains fixed is the order of the members, their names and the
  // other values.
  const std::string key = j["key"], id = j["api_key"]["id"], created = j["api_key"]["created_at"];
  // The prefix shown to users is the first 12 characters of the plain key. Unset times appear as
  // null rather than being left out.
  EXPECT_EQ(r.body, fmt::format(R"({{"api_key":{{"id":"{}","name":"ci","prefix":"{}",)"
                                R"("scope":"read","created_at":"{}","last_used_at":null,)"
                                R"("expires_at":null,"revoked":false}},"key":"{}"}})",
                                id, key.substr(0, 12), created, key));
  auto stored = keys().FindAll(bg());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  // The request names no owner; the key is stored for the user who asked for it.
  EXPECT_EQ(stored->front().UserID, admin_.ID);
  // The plain key is shown once; the list has only the view.
  const std::string view = r.body.substr(11, r.body.find(R"(,"key":)") - 11);
  // The view is cut from the first answer: 11 is the length of {"api_key": and is subtracted again
  // because the second argument of substr is a length. The list must repeat exactly that object,
  // without the plain key.
  EXPECT_EQ(call("GET", "/api/v1/apikeys", bearer("admin")).body, "[" + view + "]");
}

// Permissions follow the order of the user's roles, and duplicates are dropped: the viewer's three
// come first, then the nine of the admin's twelve that are not there yet.
TEST_P(AdminAPITest, ProfileWithViewerAndAdminRoles) {
  auto r = call("POST", "/api/v1/users", bearer("admin"),
                R"({"username":"max","email":"max@example.org","password":"long-enough-1",)"
                R"("first_name":"Max","roles":["viewer","admin"]})");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = parsed(r)["id"];
  EXPECT_EQ(r.body,
            R"({"id":")" + id +
                R"(","username":"max","email":"max@example.org","first_name":"Max",)"
                R"("last_name":"","display_name":"Max","is_system":false,"active":true,)"
                R"("roles":["viewer","admin"],"permissions":["tenants:read","routes:read",)"
                R"("submissions:read","users:read","users:write","roles:read","roles:write",)"
                R"("apikeys:manage","tenants:write","routes:write","quarantine:manage",)"
                R"("blocklist:manage"]})");

  // Calls the view function directly, as the API refuses to store an unknown role. Such a role
  // stays visible in roles but adds no permission, and without a first name the display name is
  // the last name alone.
  domain::User none{.ID = orm::NewID(), .Username = "n", .LastName = "Nolte", .Roles = {"ghost"}};
  auto p = toProfile(none);
  EXPECT_EQ(orm::jsonDump(p["roles"]), R"(["ghost"])");
  EXPECT_EQ(orm::jsonDump(p["permissions"]), "[]");
  EXPECT_EQ(p["display_name"], "Nolte");
  // With no roles at all the member must be an empty array, not null, so a client can loop over it
  // without a check.
  none.Roles.clear();
  EXPECT_EQ(orm::jsonDump(toProfile(none)["roles"]), "[]");
}

TEST_P(AdminAPITest, TenantWithoutRouteAndOrigins) {
  // The recipient is sent with a display name and must come back as the bare address. Members left
  // out of the request take their defaults, and the tenant starts inactive.
  auto r = call("POST", "/api/v1/tenants", bearer("admin"),
                R"({"name":"Shop","recipient":"Owner <owner@example.org>"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto j = parsed(r);
  // Empty values are not uniform, and clients see the difference: origins is an empty array,
  // geo_countries is null and route_id an empty string.
  EXPECT_EQ(r.body,
            fmt::format(R"({{"id":"{}","created_at":"{}","name":"Shop","site_key":"{}",)"
                        R"("recipient":"owner@example.org","origins":[],"daily_quota":0,)"
                        R"("pow_difficulty":0,"spam_threshold":0,"min_fill_seconds":0,)"
                        R"("route_id":"","active":false,"geo_mode":"off","geo_countries":null,)"
                        R"("confirm_enabled":false,"confirm_body":""}})",
                        j["id"].get<std::string>(), j["created_at"].get<std::string>(),
                        j["site_key"].get<std::string>()));
}

TEST_P(AdminAPITest, SubmissionBeforeScoring) {
  domain::Tenant t = makeTenant("shop");
  // Only the first event is appended, and there is no wait for the worker: unlike the lists, a
  // single submission must be readable straight after the append.
  orm::ID sub = record(t, received("2026-05-01T10:00:00Z"));
  auto r =
      call("GET", fmt::format("/api/v1/tenants/{}/submissions/{}", t.ID.String(), sub.String()),
           bearer("vera"));
  ASSERT_EQ(r.status, 200) << r.body;
  // Before scoring, the lists and maps are still empty rather than null, while sent_at is null
  // because there is no time to show.
  EXPECT_EQ(r.body, R"({"id":")" + sub.String() +
                        R"(","received_at":"2026-05-01T10:00:00Z","origin":"https://shop.example",)"
                        R"("ip_hash":"0123abcd","form_id":"contact","fields":{},"reply_to":"",)"
                        R"("score":0,"score_reasons":[],"status":"received","reason":"",)"
                        R"("route_name":"","sent_at":null})");
}

TEST_P(AdminAPITest, RouteViewByteForByte) {
  auto r = call("POST", "/api/v1/routes", bearer("admin"),
                R"({"name":"relay","host":"smtp.example.org","port":587,"tls_mode":"starttls",)"
                R"("username":"u","password":"p","from_address":"a@example.org","shared":true})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto j = parsed(r);
  // The password goes in with the request but comes back only as has_password. The user name is
  // not treated as a secret and is returned.
  EXPECT_EQ(r.body, fmt::format(R"({{"id":"{}","created_at":"{}","name":"relay",)"
                                R"("host":"smtp.example.org","port":587,"tls_mode":"starttls",)"
                                R"("username":"u","has_password":true,)"
                                R"("from_address":"a@example.org","shared":true,"last_error":"",)"
                                R"("last_sent_at":null}})",
                                j["id"].get<std::string>(), j["created_at"].get<std::string>()));
}

TEST_P(AdminAPITest, NoSecretInAnyAnswer) {
  const Headers admin = bearer("admin");
  auto route =
      call("POST", "/api/v1/routes", admin,
           R"({"name":"relay","host":"smtp.example.org","port":587,"tls_mode":"starttls",)"
           R"("username":"u","password":"route-pass-secret","from_address":"a@example.org"})");
  ASSERT_EQ(route.status, 201) << route.body;
  EXPECT_TRUE(parsed(route)["has_password"].get<bool>());
  const std::string routeID = parsed(route)["id"];
  domain::Tenant t = makeTenant("shop");
  auto keyAnswer = call("POST", "/api/v1/apikeys", admin, R"({"name":"ci"})");
  ASSERT_EQ(keyAnswer.status, 201);
  auto rotated = call("POST", "/api/v1/tenants/" + t.ID.String() + "/rotate-secret", admin);
  EXPECT_EQ(rotated.status, 200);

  // The order counts: the first four entries are fixed here, so the signing secret added next has
  // index 4, which the check further down relies on.
  std::vector<std::string> secrets = {"route-pass-secret", std::string(kPassword),
                                      stored(admin_.ID).PasswordHash, t.OrmTenantID.String()};
  // Read after the rotation, so this is the secret now in use; t still holds the one from before.
  secrets.push_back(app_->tenants.Get(bg(), t.ID)->SigningSecret);
  auto storedKeys = keys().FindAll(bg());
  ASSERT_TRUE(storedKeys);
  for (const auto& k : *storedKeys) secrets.push_back(k.KeyHash);
  // Stops the test if the rotation changed nothing, as the search would then look for an outdated
  // secret. A new entry in the list above shifts the index.
  ASSERT_NE(secrets[4], t.SigningSecret);  // rotated

  // Collects the answers that must be free of secrets. The answer that created the key is left out
  // because it shows the plain key once by design.
  std::vector<ClientResponse> answers = {route, rotated};
  answers.push_back(call("PUT", "/api/v1/routes/" + routeID, admin,
                         R"({"name":"relay","host":"smtp.example.org","port":25,)"
                         R"("tls_mode":"plain","from_address":"a@example.org"})"));
  EXPECT_TRUE(parsed(answers.back())["has_password"].get<bool>());  // empty keeps the stored one
  for (std::string path :
       std::vector<std::string>{"/routes", "/tenants", "/tenants/" + t.ID.String(), "/users",
                                "/users/" + admin_.ID.String(), "/apikeys", "/auth/me"})
    answers.push_back(call("GET", "/api/v1" + path, admin));
  for (const auto& a : answers) {
    // An error answer would contain no secret either and pass the search without proving anything,
    // so success is checked first.
    EXPECT_LT(a.status, 300) << a.body;
    for (const auto& s : secrets)
      EXPECT_EQ(a.body.find(s), std::string::npos) << s << " in " << a.body;
    // Looks for member names as well as values, so a secret that happens to be empty is noticed
    // too. The password name is searched with both quotes, otherwise has_password would match.
    for (std::string_view member : {"\"password\"", "password_hash", "key_hash", "signing_secret",
                                    "altcha", "user_id", "orm_tenant"})
      EXPECT_EQ(a.body.find(member), std::string::npos) << member << " in " << a.body;
  }
  // Checked on the view function directly: a route without a stored password must say so, as the
  // routes above all had one.
  domain::SmtpRoute bare{.Name = "x"};
  EXPECT_FALSE(toRouteView(bare)["has_password"].get<bool>());
}

// ---- error mapping

TEST(ErrorMappingTest, StatusesAndTexts) {
  // Adds context in front of an error as the layers in between do; the mapping must see through it
  // to the error inside.
  auto wrapped = [](const orm::Error& e) { return orm::wrap(e, "laden"); };
  orm::DbErrorInfo unique{.kind = orm::DbErrorKind::Unique};
  // Carries the kind of database error as detail beside the driver's text. The expected message is
  // a general one, so table and column names do not reach the client.
  const orm::Error dbUnique = orm::Error::withDetail("UNIQUE constraint failed: x.y", unique);
  using Map = orm::Error (*)(const orm::Error&);
  struct Case {
    std::string name;
    Map map;
    orm::Error err;
    int status;  // 0: returned unchanged
    std::string message;
  } cases[] = {
      {"not found", mapServiceError, repositories::ErrNotFound, 404, "nicht gefunden"},
      {"wrapped not found", mapServiceError, wrapped(repositories::ErrNotFound), 404,
       "nicht gefunden"},
      {"orm not found", mapRouteError, orm::wrap(orm::ErrNoRecord, "x"), 404, "nicht gefunden"},
      {"user name taken", mapServiceError, services::ErrUsernameTaken, 422,
       services::ErrUsernameTaken.text()},
      {"short password", mapServiceError, services::ErrPasswordTooShort, 422,
       services::ErrPasswordTooShort.text()},
      {"bad user name", mapServiceError, services::ErrInvalidUsername, 422,
       services::ErrInvalidUsername.text()},
      {"unknown role named", mapServiceError,
       orm::Error("unbekannte Rolle: root", services::ErrUnknownRole), 422,
       "unbekannte Rolle: root"},
      {"scope", mapServiceError, services::ErrInvalidScope, 422, services::ErrInvalidScope.text()},
      {"system user", mapServiceError, services::ErrSystemUser, 403,
       services::ErrSystemUser.text()},
      {"tenant rule with detail", mapTenantError,
       orm::wrapf(services::ErrInvalidOrigin, "{}: ftp://x", services::ErrInvalidOrigin.text()),
       422, services::ErrInvalidOrigin.text() + ": ftp://x"},
      {"tenant not found", mapTenantError, wrapped(repositories::ErrNotFound), 404,
       "nicht gefunden"},
      {"route_id no ID", mapTenantError,
       orm::Error("ungültige route_id: kaputt", services::ErrInvalidRouteID), 422,
       "ungültige route_id"},
      {"route_id of no route", mapTenantError, orm::wrap(orm::ErrRefTargetMissing, "ref"), 422,
       "ungültige route_id"},
      {"missing reference elsewhere", mapServiceError, orm::ErrRefTargetMissing, 0, ""},
      {"tenant rule elsewhere", mapServiceError, services::ErrInvalidOrigin, 0, ""},
      {"route invalid", mapRouteError, services::ErrRouteInvalid, 422,
       services::ErrRouteInvalid.text()},
      {"second shared route", mapRouteError, services::ErrSharedRouteExists, 422,
       services::ErrSharedRouteExists.text()},
      {"route in use", mapRouteError, services::ErrRouteInUse, 409, services::ErrRouteInUse.text()},
      {"not quarantined", mapSubmissionError, wrapped(services::ErrNotQuarantined), 409,
       "laden: " + services::ErrNotQuarantined.text()},
      {"unique violation", mapRouteError, wrapped(dbUnique), 409, "existiert bereits"},
      {"still referenced", mapTenantError, wrapped(orm::ErrStillReferenced), 409,
       "wird noch verwendet"},
      {"version conflict", mapSubmissionError, wrapped(orm::ErrVersionConflict), 409,
       "wurde gleichzeitig geändert — bitte neu laden"},
      {"anything else", mapSubmissionError, orm::Error("verbindung verloren"), 0, ""},
  };
  for (const auto& tc : cases) {
    orm::Error got = tc.map(tc.err);
    // Null means that the mapping attached no HTTP status. For those cases the error must also
    // come back unchanged, not merely without a status.
    const orm::Error* status = server::FindStatusError(got);
    if (tc.status == 0) {
      EXPECT_EQ(status, nullptr) << tc.name;
      EXPECT_TRUE(got.sameAs(tc.err)) << tc.name;
      continue;
    }
    // Fatal, unlike the checks around it, because the next lines dereference the pointer.
    ASSERT_NE(status, nullptr) << tc.name;
    EXPECT_EQ(server::StatusCodeOf(*status), tc.status) << tc.name;
    EXPECT_EQ(status->text(), tc.message) << tc.name;
  }
}

TEST_P(AdminAPITest, ClientMistakesOverHTTP) {
  const Headers admin = bearer("admin");
  // Used three times: to create the route, to collide with its name, and as a valid body for a
  // route that does not exist, so that only the ID can cause the 404.
  const std::string routeBody =
      R"({"name":"relay","host":"smtp.example.org","port":587,"tls_mode":"starttls",)"
      R"("from_address":"a@example.org"})";
  auto route = call("POST", "/api/v1/routes", admin, routeBody);
  ASSERT_EQ(route.status, 201) << route.body;
  const std::string routeID = parsed(route)["id"];
  auto blocked = call("POST", "/api/v1/blocklist", admin, R"({"kind":"ip","value":"192.0.2.7"})");
  ASSERT_EQ(blocked.status, 201) << blocked.body;
  domain::Tenant shop = makeTenant("shop");
  domain::User owner = addUser({.name = "owner"});
  // The stored key refers to its owner, and this alone is what blocks deleting the user later in
  // the table.
  apiKey(owner, "read");
  // Queued mail put in directly through the repository. It refers to the tenant and so blocks its
  // deletion; its submission ID is random, as no submission is needed for that.
  domain::OutboundMail mail{.TenantID = shop.ID,
                            .SubmissionID = orm::NewID(),
                            .Recipient = "x@example.org",
                            .NextAttemptAt = orm::Time::now()};
  ASSERT_TRUE(repositories::OutboundRepository(db()).Enqueue(bg(), mail));
  // A second tenant that uses the route, so that deleting the route is refused. It is separate
  // from the first so that each deletion is blocked for a single reason.
  domain::Tenant routed = makeTenant("routed");
  ASSERT_EQ(call("PUT", "/api/v1/tenants/" + routed.ID.String(), admin,
                 R"({"name":"routed","recipient":"o@example.org","route_id":")" + routeID + "\"}")
                .status,
            200);

  const std::string unknown = orm::NewID().String();
  // The cases run in order on one database and build on each other: the first shared route is
  // accepted with 201 and makes the second a 422. "Admin" collides with the stored "admin", so
  // names are compared regardless of case. An empty error means that only the status is checked.
  struct Case {
    std::string name, method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"route name exists", "POST", "/api/v1/routes", routeBody, 409, "existiert bereits"},
      {"entry exists", "POST", "/api/v1/blocklist", R"({"kind":"ip","value":"192.0.2.7"})", 409,
       "existiert bereits"},
      {"bad entry", "POST", "/api/v1/blocklist", R"({"kind":"ip","value":"nope"})", 422,
       "ungültiger blocklist-eintrag"},
      {"user owns a key", "DELETE", "/api/v1/users/" + owner.ID.String(), "", 409,
       "wird noch verwendet"},
      {"tenant has mail", "DELETE", "/api/v1/tenants/" + shop.ID.String(), "", 409,
       "wird noch verwendet"},
      {"route in use", "DELETE", "/api/v1/routes/" + routeID, "", 409,
       "route wird noch von mandanten verwendet"},
      {"route_id of no route", "POST", "/api/v1/tenants",
       R"({"name":"n","recipient":"o@example.org","route_id":")" + unknown + "\"}", 422,
       "ungültige route_id"},
      {"route_id no ID", "POST", "/api/v1/tenants",
       R"({"name":"n","recipient":"o@example.org","route_id":"x"})", 422, "ungültige route_id"},
      {"tenant rule", "POST", "/api/v1/tenants",
       R"({"name":"n","recipient":"o@example.org","origins":["ftp://x"]})", 422,
       "ungültiger origin (erwartet: https://www.example.com): ftp://x"},
      {"no name", "POST", "/api/v1/tenants", R"({"recipient":"o@example.org"})", 422,
       "name ist erforderlich"},
      {"second shared route", "POST", "/api/v1/routes",
       R"({"name":"a","host":"h","port":25,"tls_mode":"plain","from_address":"a@x.org","shared":true})",
       201, ""},
      {"second shared route", "POST", "/api/v1/routes",
       R"({"name":"b","host":"h","port":25,"tls_mode":"plain","from_address":"a@x.org","shared":true})",
       422, "es gibt bereits eine geteilte default-route"},
      {"unknown route", "PUT", "/api/v1/routes/" + unknown, routeBody, 404, "nicht gefunden"},
      {"unknown user", "GET", "/api/v1/users/" + unknown, "", 404, "nicht gefunden"},
      {"unknown tenant", "POST", "/api/v1/tenants/" + unknown + "/rotate-secret", "", 404,
       "nicht gefunden"},
      {"unknown key", "DELETE", "/api/v1/apikeys/" + unknown, "", 404, "nicht gefunden"},
      {"user name taken", "POST", "/api/v1/users",
       R"({"username":"Admin","password":"long-enough-1"})", 422,
       "benutzername ist bereits vergeben"},
      {"unknown role", "POST", "/api/v1/users",
       R"({"username":"neu","password":"long-enough-1","roles":["root"]})", 422,
       "unbekannte Rolle: root"},
      {"admin", "DELETE", "/api/v1/users/" + admin_.ID.String(), "", 403,
       services::ErrSystemUser.text()},
      {"bad scope", "POST", "/api/v1/apikeys", R"({"name":"k","scope":"all"})", 422,
       services::ErrInvalidScope.text()},
      {"key without name", "POST", "/api/v1/apikeys", R"({"scope":"read"})", 400,
       "name ist erforderlich"},
      {"blank key name is a name", "POST", "/api/v1/apikeys", R"({"name":" "})", 201, ""},
  };
  for (const auto& tc : cases) {
    auto r = call(tc.method, tc.path, admin, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
    if (!tc.error.empty()) {
      EXPECT_EQ(r.body, errorBody(tc.error)) << tc.name;
    }
  }
}

// ---- API keys

TEST_P(AdminAPITest, KeyExpiryInLocalCalendarDays) {
  // 11:15:30 in Berlin on 20 March; 30 days on, summer time has begun and the clock time stays.
  repositories::testsupport::TimeZone berlin("CET-1CEST,M3.5.0,M10.5.0/3");
  // The zone object above applies to the process until the end of the test. The half second in the
  // clock value shows that fractions survive into the expiry.
  clock_.set(*orm::parseTime("2026-03-20T10:15:30.5Z"));
  const Headers admin = bearer("admin");
  // Zero and negative days mean no expiry. Thirty days from 20 March cross the change to summer
  // time, so the offset moves from +01:00 to +02:00 while 11:15:30.5 stays; adding 30 times 24
  // hours would give 12:15:30.5. Four million days lead past the year 9999, and the last value is
  // the largest 64-bit integer, which must be refused without overflowing.
  struct Case {
    std::string days;
    int status;
    std::string expires;  // JSON
  } cases[] = {
      {"0", 201, "null"},
      {"-1", 201, "null"},
      {"1", 201, R"("2026-03-21T11:15:30.5+01:00")"},
      {"30", 201, R"("2026-04-19T11:15:30.5+02:00")"},
      {"4000000", 422, ""},
      {"9223372036854775807", 422, ""},
  };
  for (const auto& tc : cases) {
    auto r =
        call("POST", "/api/v1/apikeys", admin, R"({"name":"k","expires_in_days":)" + tc.days + "}");
    EXPECT_EQ(r.status, tc.status) << tc.days << ": " << r.body;
    if (tc.status == 201) {
      EXPECT_EQ(orm::jsonDump(parsed(r)["api_key"]["expires_at"]), tc.expires) << tc.days;
    } else {
      EXPECT_EQ(r.body, errorBody("expires_in_days ist zu groß"));
    }
  }
  auto list = keys().FindAll(bg());
  ASSERT_TRUE(list);
  // One key for each of the four accepted cases; the two refused ones must have stored nothing.
  EXPECT_EQ(list->size(), 4u);
}

TEST_P(AdminAPITest, KeyExpiryStaysWithinFourDigitYears) {
  // 23:30 on 17 December one hour west of Greenwich: a local expiry late on 31 December 9999 is
  // already the year 10000 in UTC, the form in which it is stored and listed.
  repositories::testsupport::TimeZone west("<-01>1");
  clock_.set(*orm::parseTime("2026-12-18T00:30:00Z"));
  const Headers admin = bearer("admin");
  // Counted from 17 December 2026, this many days end on 30 December 9999 at 23:30 local time,
  // which is 00:30 on 31 December in UTC and still has a four-digit year.
  auto last = call("POST", "/api/v1/apikeys", admin, R"({"name":"k","expires_in_days":2912091})");
  EXPECT_EQ(last.status, 201) << last.body;
  EXPECT_EQ(orm::jsonDump(parsed(last)["api_key"]["expires_at"]), R"("9999-12-30T23:30:00-01:00")");
  // One day more is 31 December 9999 locally, but 1 January 10000 in UTC. The limit has to be
  // applied to the UTC form, so this must be refused.
  auto over = call("POST", "/api/v1/apikeys", admin, R"({"name":"k","expires_in_days":2912092})");
  EXPECT_EQ(over.status, 422) << over.body;
  EXPECT_EQ(over.body, errorBody("expires_in_days ist zu groß"));
  // Reading the list again proves that the latest accepted expiry can be loaded and written out;
  // the refused key is not in it.
  auto list = call("GET", "/api/v1/apikeys", admin);
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(parsed(list).size(), 1u);
}

TEST_P(AdminAPITest, KeysOfEveryUserAreSeenAndRevoked) {
  // The key belongs to the viewer, while the admin lists and revokes it: managing keys is not
  // limited to one's own.
  apiKey(viewer_, "read");
  const Headers admin = bearer("admin");
  auto list = parsed(call("GET", "/api/v1/apikeys", admin));
  ASSERT_EQ(list.size(), 1u);
  const std::string id = list[0]["id"];
  EXPECT_EQ(call("DELETE", "/api/v1/apikeys/" + id, admin).status, 204);
  // Revoking does not remove the key; it stays in the list and is marked.
  EXPECT_TRUE(parsed(call("GET", "/api/v1/apikeys", admin))[0]["revoked"].get<bool>());
}

// ---- users and roles

TEST_P(AdminAPITest, UsersAndRoles) {
  const Headers admin = bearer("admin");
  clock_.advance(std::chrono::seconds(1));  // Nina is the newest user
  auto created = call("POST", "/api/v1/users", admin,
                      R"({"username":"Nina","password":"long-enough-1","roles":["viewer"]})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = parsed(created)["id"];
  // The name was sent as "Nina": it is stored in lower case, which also fits the collision of
  // "Admin" with "admin" in another test.
  EXPECT_EQ(parsed(created)["username"], "nina");

  auto roles = call("PUT", "/api/v1/users/" + id + "/roles", admin, R"({"roles":["admin"]})");
  EXPECT_EQ(roles.status, 200);
  EXPECT_EQ(orm::jsonDump(parsed(roles)["roles"]), R"(["admin"])");
  // An unknown role is refused on a change just as on creation.
  EXPECT_EQ(call("PUT", "/api/v1/users/" + id + "/roles", admin, R"({"roles":["x"]})").status, 422);

  // Oldest first: admin, vera, nina. The order rests on the clock steps between the three
  // creations, as equal creation times would leave it open.
  auto all = parsed(call("GET", "/api/v1/users", admin));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["username"], "admin");
  EXPECT_EQ(all[2]["username"], "nina");

  auto del = call("DELETE", "/api/v1/users/" + id, admin);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(call("GET", "/api/v1/users/" + id, admin).status, 404);

  auto table = call("GET", "/api/v1/roles", admin);
  EXPECT_EQ(table.status, 200);
  // Compared as a whole so that a change of a role's rights or its order is noticed. The viewer's
  // permissions here are the ones the guard test lists in viewerMay.
  EXPECT_EQ(table.body,
            R"([{"name":"admin","description":"Voller Zugriff auf alle Funktionen","permissions":)"
            R"(["users:read","users:write","roles:read","roles:write","apikeys:manage",)"
            R"("tenants:read","tenants:write","routes:read","routes:write","submissions:read",)"
            R"("quarantine:manage","blocklist:manage"]},{"name":"viewer","description":)"
            R"("Lesender Zugriff auf Mandanten, Submissions und Dashboard","permissions":)"
            R"(["tenants:read","routes:read","submissions:read"]},{"name":"system",)"
            R"("description":"Interne Prozesse ohne User-Kontext","permissions":[]}])");
}

// ---- tenants

TEST_P(AdminAPITest, TenantLifecycleKeepsTheAltchaFlagWhenAbsent) {
  const Headers admin = bearer("admin");
  // Left without its closing brace on purpose: each request appends either the flag and a brace or
  // the brace alone, so the bodies differ in nothing else.
  const std::string body =
      R"({"name":"Shop","recipient":"o@example.org","origins":[" https://shop.example"],)"
      R"("daily_quota":50,"active":true,"geo_mode":"deny","geo_countries":["de"])";
  auto created = call("POST", "/api/v1/tenants", admin, body + R"(,"altcha_enabled":true})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto j = parsed(created);
  const std::string id = j["id"], path = "/api/v1/tenants/" + id;
  // Input is normalised before it is stored: the blank in front of the origin goes, and the
  // country code is turned into capitals.
  EXPECT_EQ(orm::jsonDump(j["origins"]), R"(["https://shop.example"])");
  EXPECT_EQ(orm::jsonDump(j["geo_countries"]), R"(["DE"])");
  auto tenantID = *orm::ParseID(id);
  EXPECT_TRUE(app_->tenants.Get(bg(), tenantID)->AltchaEnabled);

  // The admin interface never sends the flag: a save keeps it.
  auto saved = call("PUT", path, admin, body + "}");
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_TRUE(app_->tenants.Get(bg(), tenantID)->AltchaEnabled);
  // Absent and false are different things: leaving the flag out kept it above, an explicit false
  // clears it.
  EXPECT_EQ(call("PUT", path, admin, body + R"(,"altcha_enabled":false})").status, 200);
  EXPECT_FALSE(app_->tenants.Get(bg(), tenantID)->AltchaEnabled);

  const std::string secret = app_->tenants.Get(bg(), tenantID)->SigningSecret;
  EXPECT_EQ(call("POST", path + "/rotate-secret", admin).status, 200);
  EXPECT_NE(app_->tenants.Get(bg(), tenantID)->SigningSecret, secret);

  EXPECT_EQ(parsed(call("GET", "/api/v1/tenants", admin))[0]["id"], id);
  // The expected body is made from the stored tenant with the view function, so this checks that
  // the handler returns the current state, not the view's format.
  EXPECT_EQ(call("GET", path, admin).body,
            orm::jsonDump(toTenantView(*app_->tenants.Get(bg(), tenantID))));
  EXPECT_EQ(call("DELETE", path, admin).status, 204);
  EXPECT_EQ(call("GET", path, admin).body, errorBody("nicht gefunden"));
  EXPECT_EQ(call("GET", "/api/v1/tenants", admin).body, "[]");
}

// ---- submissions

TEST_P(AdminAPITest, ReviewOfSubmissions) {
  const Headers admin = bearer("admin");
  domain::Tenant t = makeTenant("shop");
  auto withFields = received("2026-05-01T10:00:00Z");
  withFields.Fields = std::map<std::string, std::string>{{"z", "1"}, {"a", "<b>"}};
  const domain::SubmissionScored scored{.Score = 9, .Reasons = std::vector<std::string>{"links"}};
  const domain::SubmissionQuarantinedEvent quarantined{.Score = 9};
  // Three events for each submission: received, scored, quarantined. The second one is received an
  // hour later, which decides its place in the list.
  orm::ID first = record(t, withFields, scored, quarantined);
  orm::ID second = record(t, received("2026-05-01T11:00:00Z"), scored, quarantined);
  awaitProjected(t, 2);
  const std::string base = "/api/v1/tenants/" + t.ID.String();

  auto list = parsed(call("GET", base + "/submissions?status=quarantined", admin));
  ASSERT_EQ(list.size(), 2u);
  // Newest first, so the submission received at 11:00 leads.
  EXPECT_EQ(list[0]["id"], second.String());
  auto one = call("GET", base + "/submissions/" + first.String(), admin);
  EXPECT_NE(one.body.find(R"("fields":{"a":"\u003cb\u003e","z":"1"})"), std::string::npos)
      << one.body;
  EXPECT_NE(one.body.find(R"("score":9,"score_reasons":["links"],"status":"quarantined")"),
            std::string::npos)
      << one.body;

  const std::string release = base + "/submissions/" + first.String() + "/release";
  auto ok = call("POST", release, admin);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":true})");
  // A decision is final: the same request a second time finds the submission no longer in
  // quarantine. No wait for the worker is needed, as the decision does not depend on the list.
  EXPECT_EQ(call("POST", release, admin).body, errorBody("submission ist nicht in quarantäne"));
  EXPECT_EQ(call("POST", base + "/submissions/" + second.String() + "/discard", admin).body,
            R"({"ok":true})");
  EXPECT_EQ(call("POST", base + "/submissions/" + orm::NewID().String() + "/discard", admin).body,
            errorBody("nicht gefunden"));

  auto history = parsed(call("GET", base + "/submissions/" + first.String() + "/history", admin));
  // The three recorded events and the release make four, so the release is at index 3. The refused
  // second release left no event behind.
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[3]["type"], "vantrel.pelorin.submission.released.v1");
  // Event data is delivered in base64. Decoded, it names the user who decided, which comes from
  // the token, not from the request body.
  auto by = orm::base64Decode(history[3]["data"].get<std::string>());
  EXPECT_EQ(by.value_or(""), R"({"By":"admin"})");
  EXPECT_EQ(call("GET", base + "/submissions/" + orm::NewID().String() + "/history", admin).status,
            404);

  awaitProjected(t, 2);
  auto stats = call("GET", base + "/stats", admin);
  EXPECT_EQ(stats.status, 200);
  EXPECT_TRUE(stats.body.starts_with(R"({"total":2,)")) << stats.body;
  EXPECT_EQ(call("GET", "/api/v1/tenants/" + orm::NewID().String() + "/stats", admin).status, 404);
}

TEST_P(AdminAPITest, SubmissionsOfAnotherTenantAreNotFound) {
  const Headers admin = bearer("admin");
  domain::Tenant shop = makeTenant("shop"), other = makeTenant("other");
  // The submission is quarantined so that release and discard would succeed if the path named its
  // own tenant; a 404 can then only come from the wrong tenant.
  orm::ID sub = record(shop, received("2026-05-01T10:00:00Z"), domain::SubmissionScored{.Score = 9},
                       domain::SubmissionQuarantinedEvent{.Score = 9});
  awaitProjected(shop, 1);
  const std::string viaOther =
      "/api/v1/tenants/" + other.ID.String() + "/submissions/" + sub.String();
  for (auto [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", viaOther},
                                                        {"GET", viaOther + "/history"},
                                                        {"POST", viaOther + "/release"},
                                                        {"POST", viaOther + "/discard"}}) {
    auto r = call(method, path, admin);
    EXPECT_EQ(r.status, 404) << method << " " << path;
    // The text is the same as for an ID that does not exist, so the answer does not reveal that
    // another tenant has the submission.
    EXPECT_EQ(r.body, errorBody("nicht gefunden")) << method << " " << path;
  }
  const std::string otherBase = "/api/v1/tenants/" + other.ID.String();
  // The list and the stats take only a tenant, so they answer normally and simply contain nothing
  // of the other one.
  EXPECT_EQ(call("GET", otherBase + "/submissions", admin).body, "[]");
  EXPECT_TRUE(call("GET", otherBase + "/stats", admin).body.starts_with(R"({"total":0,)"));
  auto own =
      call("GET", "/api/v1/tenants/" + shop.ID.String() + "/submissions/" + sub.String(), admin);
  // Still quarantined, so neither of the two POSTs above took effect behind its 404.
  EXPECT_EQ(parsed(own).value("status", ""), "quarantined");
}

TEST_P(AdminAPITest, ConcurrentReviewsDecideOnceAndNeverFail) {
  const Headers admin = bearer("admin");
  domain::Tenant t = makeTenant("shop");
  // A loser can fail in two ways: it reads the submission after the decision and finds it no
  // longer quarantined, or it read it before and meets a version conflict on writing. Both are
  // 409, and neither may become a 500.
  const std::set<std::string> refusals = {
      errorBody("submission ist nicht in quarantäne"),
      errorBody("wurde gleichzeitig geändert — bitte neu laden")};
  // A few rounds, as the race does not come about every time.
  for (int round = 0; round < 3; ++round) {
    // Each round needs a submission of its own, since a decided one cannot be decided again.
    orm::ID sub = record(t, received("2026-05-01T10:00:00Z"), domain::SubmissionScored{.Score = 9},
                         domain::SubmissionQuarantinedEvent{.Score = 9});
    const std::string base = "/api/v1/tenants/" + t.ID.String() + "/submissions/" + sub.String();
    // Sized before the threads start: each writes only its own element and nothing reallocates, so
    // no lock is needed. The answers are read after the join.
    std::vector<ClientResponse> answers(8);
    std::vector<std::thread> reviewers;
    for (size_t i = 0; i < answers.size(); ++i)
      reviewers.emplace_back(
          [&, i] { answers[i] = call("POST", base + (i % 2 ? "/release" : "/discard"), admin); });
    for (auto& r : reviewers) r.join();
    // Odd indexes release and even ones discard, four each, so different decisions compete as well
    // as equal ones. Exactly one of the eight may win.
    int decided = 0;
    for (const auto& a : answers) {
      if (a.status == 200) {
        ++decided;
        continue;
      }
      EXPECT_EQ(a.status, 409) << a.body;
      EXPECT_TRUE(refusals.contains(a.body)) << a.body;
    }
    EXPECT_EQ(decided, 1);
  }
}

TEST_P(AdminAPITest, LimitAndDaysAreReadAsIntegers) {
  // Logs in as the viewer, whose submissions:read is enough for both routes used here.
  const Headers admin = bearer("vera");
  domain::Tenant t = makeTenant("shop");
  record(t, received("2026-05-01T10:00:00Z"));
  record(t, received("2026-05-01T11:00:00Z"));
  awaitProjected(t, 2);
  const std::string list = "/api/v1/tenants/" + t.ID.String() + "/submissions?limit=";
  // In a query a plain "+" is a blank; the sign is written %2B.
  struct Case {
    // With two submissions stored, a result of 2 means that the limit was ignored; this is the
    // case for text, an empty value, a negative number and 1.0. For days, text, zero and a number
    // too large for an integer give the default of 30, -5 gives 7, and 100 is cut to 90.
    std::string query;
    size_t n;
  } limits[] = {{"%2B1", 1}, {"1", 1},  {"+1", 2},    {"abc", 2},
                {"", 2},     {"-1", 2}, {"%2B-1", 2}, {"1.0", 2}},
    days[] = {{"abc", 30}, {"", 30},      {"0", 30},
              {"-5", 7},   {"%2B5", 5},   {"5", 5},
              {"100", 90}, {"%2B-5", 30}, {"99999999999999999999", 30}};
  for (const auto& tc : limits)
    EXPECT_EQ(parsed(call("GET", list + tc.query, admin)).size(), tc.n) << "limit " << tc.query;
  for (const auto& tc : days) {
    // The answer has one entry per day even without traffic, so its length shows the number of
    // days that was used.
    auto r = parsed(call("GET", "/api/v1/stats/traffic?days=" + tc.query, admin));
    EXPECT_EQ(r.size(), tc.n) << "days " << tc.query;
  }
  EXPECT_EQ(parsed(call("GET", "/api/v1/stats/traffic", admin)).size(), 30u);
}

// ---- routes

TEST_P(AdminAPITest, RouteTestMail) {
  REQUIRE_SMTP_PEER();
  const Headers admin = bearer("admin");
  auto plain = mailer::testsupport::peerListener("PLAIN");
  auto route = call("POST", "/api/v1/routes", admin,
                    fmt::format(R"({{"name":"peer","host":"{}","port":{},"tls_mode":"plain",)"
                                R"("from_address":"noreply@pelorin.example"}})",
                                plain->host, plain->port));
  ASSERT_EQ(route.status, 201) << route.body;
  const std::string test = "/api/v1/routes/" + parsed(route)["id"].get<std::string>() + "/test";

  // A new address for this run, so that the lookup afterwards finds this test mail and no other.
  const std::string to = mailer::testsupport::uniqueRecipient("max");
  // The \t is inside a raw string and becomes a tab only when the JSON is decoded. Blanks, tab and
  // display name must all be gone by the time the address reaches the server, which the recipient
  // check below confirms.
  auto sent = call("POST", test, admin, R"({"to":"  Max <)" + to + R"(>\t"})");
  EXPECT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.body, R"({"ok":true})");
  auto got = mailer::testsupport::receivedFor(to);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rcptTos, std::vector<std::string>{to});

  // Exactly one address is required: two addresses, a name alone, an empty text and empty angle
  // brackets are all refused with 422.
  for (std::string bad : {"a@example.org, b@example.org", "Max", "", "<>"}) {
    auto r = call("POST", test, admin, R"({"to":")" + bad + "\"}");
    EXPECT_EQ(r.status, 422) << bad;
    EXPECT_EQ(r.body, errorBody("ungültige Empfänger-Adresse")) << bad;
  }

  auto unknown = call("POST", "/api/v1/routes/" + orm::NewID().String() + "/test", admin,
                      R"({"to":"a@example.org"})");
  // Unlike the other route endpoints, this one reports an unknown route as a failed test, with 502
  // and an ok member, not as 404.
  EXPECT_EQ(unknown.status, 502);
  EXPECT_EQ(unknown.body, R"({"error":"nicht gefunden","ok":false})");
}

TEST_P(AdminAPITest, RouteTestMailThatCannotBeSent) {
  // A port on which nothing listens.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is zero in the initialised address, so the system picks a free one; getsockname then
  // tells which. Closing the socket leaves a port that refuses connections.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  const Headers admin = bearer("admin");
  // The port is held in network byte order and has to be converted before it goes into the JSON.
  auto r = call("POST", testMailPath(admin, "dead", ntohs(a.sin_port)), admin,
                R"({"to":"a@example.org"})");
  EXPECT_EQ(r.status, 502);
  auto j = parsed(r);
  EXPECT_FALSE(j["ok"].get<bool>());
  // The text depends on the platform's error message, so only its presence is checked.
  EXPECT_FALSE(j["error"].get<std::string>().empty());
  EXPECT_TRUE(r.body.starts_with(R"({"error":)")) << r.body;
}

// A server that refuses with a 60 KB line: the test mail's answer and the route list carry about
// 1 KB of it, with a mark that it was cut.
TEST_P(AdminAPITest, AServersLongRefusalIsAnsweredCut) {
  const std::string refusal = "550 " + std::string(60000, 'x');
  // The handler's own reply is sent for RCPT lines; an empty optional leaves the other commands to
  // the willing server, so the dialogue gets exactly as far as the recipient.
  mailer::testsupport::FakeSmtp fake(
      mailer::testsupport::willing([&](const std::string& l) -> std::optional<std::string> {
        if (l.starts_with("RCPT")) return refusal + "\r\n";
        return std::nullopt;
      }));
  const Headers admin = bearer("admin");
  auto r =
      call("POST", testMailPath(admin, "chatty", fake.port()), admin, R"({"to":"a@example.org"})");
  EXPECT_EQ(r.status, 502);
  // The cut applies to the whole message: 9 bytes of "rcpt to: " and 1015 of the refusal make
  // 1024. The refusal has 4 + 60000 = 60004 bytes, so 60004 - 1015 = 58989 are reported as left
  // out.
  const std::string want = "rcpt to: " + refusal.substr(0, 1024 - 9) + "…(+58989 bytes)";
  EXPECT_EQ(r.body, R"({"error":")" + want + R"(","ok":false})");
  auto routes = parsed(call("GET", "/api/v1/routes", admin));
  ASSERT_EQ(routes.size(), 1u);
  // The failure is also kept on the route, already cut, so the list does not grow with what a
  // server sends.
  EXPECT_EQ(routes[0]["last_error"], want);
}

// Test mails to an SMTP server that never answers wait in a lane of their own: the handler
// threads stay free for everything else, logins included, and a shutdown ends the waiting at once
// instead of after the dialogue's time limit.
TEST_P(AdminAPITest, HangingTestMailsHoldNoHandlerThreadAndEndAtShutdown) {
  // The handler gives an empty reply to whatever it receives, so a client stays in the dialogue
  // until its time limit or a cancellation.
  mailer::testsupport::FakeSmtp silent([](const std::string&) { return std::string(); }, false, "");
  const Headers admin = bearer("admin");
  const std::string test = testMailPath(admin, "silent", silent.port());
  // More than there are handler threads.
  const unsigned n = std::max(8u, std::thread::hardware_concurrency()) + 1;
  std::vector<std::unique_ptr<server::testsupport::Conn>> mails;
  // Only sends: reading an answer here would block, as none comes before the shutdown. The
  // connections are kept so that the answers can be read afterwards.
  for (unsigned i = 0; i < n; ++i) {
    mails.push_back(std::make_unique<server::testsupport::Conn>(app_->port()));
    const std::string body = R"({"to":"a@example.org"})";
    mails.back()->send(server::testsupport::RawRequest("POST", test, {admin[0], kJSON}, body));
  }
  // If the test mails held the handler threads, these requests would get no thread, since there
  // are more mails than threads.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(call("GET", "/api/v1/auth/me", admin).status, 200) << i;
    EXPECT_EQ(call("GET", "/api/v1/routes", admin).status, 200) << i;
  }
  // Covers the login as well, which needs a hash and so passes through a lane of its own.
  bearer("admin");

  // The shutdown must find every worker of the lane in a dialogue: wait until each has connected.
  for (int i = 0; i < 4000 && silent.connections() < router::kTestMailWorkers; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Equal, not at least: the remaining mails have to be queued, so that the shutdown meets both
  // running and waiting ones. The loop above gives up after about 20 seconds.
  ASSERT_EQ(silent.connections(), router::kTestMailWorkers);
  app_->shutdown();
  int cancelled = 0, refused = 0;
  for (auto& m : mails) {
    // The time limit turns a mail that was not released into a failure instead of a test that
    // hangs.
    auto r = m->read(false, 20'000);
    ASSERT_TRUE(r) << "a test mail still waits after the shutdown";
    // A mail in its dialogue is cancelled and answers 502; one still in the queue was never
    // started and answers 503. The sums below show that no connection got any other answer.
    if (r->status == 502) ++cancelled;
    if (r->status == 503) ++refused;
  }
  EXPECT_EQ(cancelled, router::kTestMailWorkers);
  EXPECT_EQ(cancelled + refused, static_cast<int>(n));
}

// ---- lanes (their clock is the database's, which the test moves: a run lasts as long as the test
// says)

// Only runs that hash shape the hash lane's estimate: a flood of requests answered without one
// (no credentials, a junk API key, no password) does not make the lane look fast, so a login
// that would wait too long behind the hashes under way is still refused at once. (A login with a
// junk API key is anonymous and does hash.)
TEST_P(AdminAPITest, AnswersWithoutAHashDoNotBendTheHashLanesEstimate) {
  const std::string wrong = R"({"username":"admin","password":"wrong-password"})";
  const std::string login =
      server::testsupport::RawRequest("POST", "/api/v1/auth/login", {kJSON}, wrong);
  server::testsupport::Conn measured(app_->port());
  {
    password::detail::HoldRuns hold;
    measured.send(login);
    hold.awaitWaiting(1);
    // The clock may move only after the login has begun its hash, otherwise the four seconds would
    // not count as part of the run. They become the lane's measured time per hash.
    clock_.advance(4s);  // one hash of 4 s
  }
  auto m = measured.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 401);

  // Three ways to be answered before any password is hashed. If these short runs were counted, the
  // estimate of four seconds would shrink.
  struct Cheap {
    std::string what, target;
    Headers headers;
    std::string body;
    int status;
  } cheap[] = {
      {"no credentials", "/api/v1/users", {}, R"({"username":"x","password":"password-123"})", 401},
      {"a junk API key", "/api/v1/users", {"X-API-Key: junk"}, "{}", 401},
      {"no password", "/api/v1/auth/login", {}, R"({"username":"admin"})", 400},
  };
  // Makes 42 answers without a hash. Each status is checked fatally, because one that differed
  // could mean that a hash was run after all.
  for (int i = 0; i < 14; ++i)
    for (const auto& c : cheap)
      ASSERT_EQ(call("POST", c.target, c.headers, c.body).status, c.status) << c.what;

  // The lane's workers, as the application sizes them: each takes one login and holds it.
  const int workers = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / 8);
  std::vector<std::unique_ptr<server::testsupport::Conn>> held;
  {
    password::detail::HoldRuns hold;
    for (int i = 0; i < workers; ++i) {
      held.push_back(std::make_unique<server::testsupport::Conn>(app_->port()));
      held.back()->send(login);
    }
    // Every worker must be occupied before the late login is sent; with one of them free it would
    // be taken on at once and not refused.
    hold.awaitWaiting(static_cast<std::size_t>(workers));
    // Behind hashes half way through (2 s), then its own (4 s): above the lane's 3 s.
    server::testsupport::Conn late(app_->port());
    late.send(login);
    auto r = late.read(false, 5'000);
    ASSERT_TRUE(r) << "the login was queued behind the hashes";
    EXPECT_EQ(r->status, 503);
    // The expected wait in seconds: half of the four-second hash still under way and four for its
    // own, 2 + 4 = 6.
    EXPECT_EQ(r->header("Retry-After"), "6");
  }
  // These logins were only held, not refused, so after the hold each finishes its hash and fails
  // on the wrong password.
  for (auto& c : held) {
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
  }
}

// A test mail whose server hangs after the body for longer than any answer may take leaves the
// lane open: the next test mail, to a server that answers, is sent.
TEST_P(AdminAPITest, ATestMailThatHungDoesNotCloseTheLane) {
  std::mutex mu;
  std::condition_variable cv;
  bool hanging = false, ended = false;
  mailer::testsupport::FakeSmtp stuck(
      mailer::testsupport::willing([&](const std::string& l) -> std::optional<std::string> {
        // A line with a single dot ends the message body in SMTP. Hanging there puts the client in
        // the wait for the final reply, after everything else was accepted.
        if (l != ".") return std::nullopt;
        std::unique_lock lock(mu);
        hanging = true;
        cv.notify_all();
        // Blocks the server's thread until the test allows it to go on, releasing the mutex
        // meanwhile. The predicate covers a wake-up without cause and an end that was set before
        // the wait began.
        cv.wait(lock, [&] { return ended; });
        return std::string(mailer::testsupport::FakeSmtp::kClose);
      }));
  // Ends the hang however the test ends, before the server is stopped.
  struct EndHang {
    // Holds references, so it must be destroyed before the three variables, which its later
    // declaration ensures. It can run twice, once by call and once by the destructor; the second
    // time changes nothing.
    std::mutex& mu;
    std::condition_variable& cv;
    bool& ended;
    void operator()() {
      {
        std::lock_guard lock(mu);
        ended = true;
      }
      cv.notify_all();
    }
    ~EndHang() { (*this)(); }
  } endHang{mu, cv, ended};
  mailer::testsupport::FakeSmtp healthy(mailer::testsupport::willing());

  const Headers admin = bearer("admin");
  const std::string stuckTest = testMailPath(admin, "stuck", stuck.port());
  const std::string healthyTest = testMailPath(admin, "healthy", healthy.port());
  const std::string to = R"({"to":"a@example.org"})";

  server::testsupport::Conn first(app_->port());
  // Sent without reading, as the answer cannot come before the hang has ended.
  first.send(server::testsupport::RawRequest("POST", stuckTest, {admin[0], kJSON}, to));
  {
    // The block also frees the lock before endHang() is called below: that call locks the same
    // mutex, and a thread that locks a std::mutex twice can block itself.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return hanging; }));
  }
  // Moved while the mail is still in its dialogue, so that this run lasts 61 seconds by the lane's
  // clock and could distort the lane's estimate.
  clock_.advance(61s);  // longer than an answer may take
  endHang();
  auto r = first.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502) << r->body;

  // If the long run counted towards the estimate, this mail would be refused for its expected wait
  // before it was tried.
  auto next = call("POST", healthyTest, admin, to);
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_TRUE(healthy.received("RCPT TO:"));
}

TEST_P(AdminAPITest, BlocklistEntries) {
  const Headers admin = bearer("admin");
  auto made = call("POST", "/api/v1/blocklist", admin,
                   R"({"kind":"cidr","value":"198.51.100.0/24","note":"scan"})");
  ASSERT_EQ(made.status, 201) << made.body;
  auto j = parsed(made);
  EXPECT_EQ(made.body, fmt::format(R"({{"id":"{}","created_at":"{}","kind":"cidr",)"
                                   R"("value":"198.51.100.0/24","note":"scan","source":"manual"}})",
                                   j["id"].get<std::string>(), j["created_at"].get<std::string>()));
  // The list repeats the created entry byte for byte. The source was not part of the request:
  // entries made through this route are marked as manual.
  EXPECT_EQ(call("GET", "/api/v1/blocklist", admin).body, "[" + made.body + "]");
  EXPECT_EQ(call("DELETE", "/api/v1/blocklist/" + j["id"].get<std::string>(), admin).status, 204);
  EXPECT_EQ(call("GET", "/api/v1/blocklist", admin).body, "[]");
}

// Text that one database would store and the other refuse (a NUL character, invalid UTF-8) is
// refused alike on both with 422 and a text that names the field, before any statement runs;
// also the tenant create's answer names no route it did not store.
TEST_P(AdminAPITest, TextThatNoDatabaseStoresAlikeIsRefusedWith422) {
  const Headers admin = bearer("admin");
  domain::Tenant t = makeTenant("shop");
  const std::string tenant = "/api/v1/tenants/" + t.ID.String();
  // Six plain characters in the request, the JSON escape for the NUL character. The NUL itself
  // arises only when the body is decoded, so the body is valid JSON and gets past the decoder.
  const std::string nul = R"(\u0000)";
  // Taken before the requests, to compare with afterwards; the fixture has already stored users,
  // so the list is not empty.
  const size_t users = app_->users.ListUsers(bg())->size();
  // Builds a body that is valid except for the field under test, so that the error must name that
  // field. The two helpers below follow the same rule.
  auto user = [&](std::string email, std::string first, std::string last) {
    return fmt::format(R"({{"username":"newuser","password":"password-123","email":"{}",)"
                       R"("first_name":"{}","last_name":"{}","roles":["viewer"]}})",
                       email, first, last);
  };
  auto tenantBody = [&](std::string name, std::string confirm) {
    return fmt::format(R"({{"name":"{}","recipient":"o@example.org","confirm_enabled":true,)"
                       R"("confirm_body":"{}"}})",
                       name, confirm);
  };
  auto route = [&](std::string name, std::string username) {
    return fmt::format(R"({{"name":"{}","host":"smtp.example.org","port":25,"tls_mode":"plain",)"
                       R"("username":"{}","from_address":"noreply@example.org"}})",
                       name, username);
  };
  // The last member is the name that the error text must contain. The two GET cases reach the same
  // check through the query, where %00 is a NUL and %ff a byte that cannot occur in UTF-8.
  struct Case {
    std::string method, path, body, field;
  } cases[] = {
      {"POST", "/api/v1/users", user("e" + nul + "@example.org", "Erika", "M"), "email"},
      {"POST", "/api/v1/users", user("e@example.org", "Er" + nul, "M"), "first_name"},
      {"POST", "/api/v1/users", user("e@example.org", "Erika", "M" + nul), "last_name"},
      {"POST", "/api/v1/apikeys", R"({"name":"k)" + nul + R"(","scope":"read"})", "name"},
      {"POST", "/api/v1/tenants", tenantBody("Neu", "Danke" + nul), "confirm_body"},
      {"PUT", tenant, tenantBody("shop", "Danke" + nul), "confirm_body"},
      {"POST", "/api/v1/routes", route("r" + nul, ""), "name"},
      {"POST", "/api/v1/routes", route("r", "u" + nul), "username"},
      {"POST", "/api/v1/blocklist", R"({"kind":"email","value":"spam)" + nul + R"(.example"})",
       "value"},
      {"POST", "/api/v1/blocklist",
       R"({"kind":"email","value":"spam.example","note":"n)" + nul + R"("})", "note"},
      {"GET", tenant + "/submissions?status=a%00b", "", "status"},
      {"GET", tenant + "/submissions?status=a%ffb", "", "status"},
  };
  for (const auto& tc : cases) {
    auto r = call(tc.method, tc.path, admin, tc.body);
    EXPECT_EQ(r.status, 422) << tc.method << " " << tc.path << " " << tc.body << ": " << r.body;
    EXPECT_EQ(r.body, errorBody(fmt::format(
                          "ungültiger text in {} (NUL-zeichen oder ungültiges UTF-8)", tc.field)))
        << tc.body;
  }
  // Nothing may have been stored by a refused request. The other lists were empty before; the one
  // tenant is the one made at the start.
  EXPECT_EQ(app_->users.ListUsers(bg())->size(), users);
  EXPECT_TRUE(app_->keys.List(bg())->empty());
  EXPECT_EQ(app_->tenants.List(bg())->size(), 1u);
  // The refused update would have switched confirmation on, so this shows that no part of it was
  // saved.
  EXPECT_FALSE(app_->tenants.Get(bg(), t.ID)->ConfirmEnabled);
  EXPECT_TRUE(app_->routes.List(bg())->empty());
  EXPECT_TRUE(app_->blocklist.List(bg())->empty());

  // A route_id of zeros would be stored as no route: refused like any ID that names none.
  auto zero = call("POST", "/api/v1/tenants", admin,
                   R"({"name":"Null","recipient":"o@example.org",)"
                   R"("route_id":"00000000-0000-0000-0000-000000000000"})");
  EXPECT_EQ(zero.status, 422) << zero.body;
  EXPECT_EQ(zero.body, errorBody("ungültige route_id"));
  // Still only the first tenant: the one with the zero route ID must not have been created without
  // a route.
  EXPECT_EQ(app_->tenants.List(bg())->size(), 1u);
}

// A TEST_P suite runs only when it is instantiated, and each fixture class needs its own line,
// derived ones included. ErrorMappingTest uses no storage and is a plain TEST.
ORM_STORAGE_TESTS(AdminAPITest);
ORM_STORAGE_TESTS(LoginWindowTest);

}  // namespace
}  // namespace controllers
