/*
 * Sends hand-built requests through a real App with the middlewares in place and reads status,
 * body and headers from the answer, so no socket is involved. Window counters and login windows
 * are also called directly, where the exact count matters. Time comes from a ManualClock that a
 * test moves itself, which makes window ends and durations exact instead of timed. A middleware is
 * registered before the routes it guards, and small handlers behind it show what it let through.
 */
#include "internal/api/middlewares/middlewares.h"

#include <gtest/gtest.h>

#include <sstream>

namespace middlewares {
namespace {

using namespace std::chrono_literals;
using server::App;
using server::Ctx;
using server::FieldList;
using server::Request;
using server::Response;

Response serve(const App& app, std::string method, std::string target, FieldList headers = {},
               std::string body = {}, std::string remote = "192.0.2.1") {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.remoteIP = std::move(remote);
  Response res;
  app.Serve(req, res);
  return res;
}

// Errors come back as "<status> <text>" so tests can read them from the answer.
server::Config testConfig() {
  server::Config cfg;
  cfg.errorHandler = [](Ctx& c, const orm::Error& e) {
    // A null result means the error carries no HTTP status. Such an error becomes 500 with the
    // fixed text "intern", so a test can tell it from a refusal that a middleware chose.
    const orm::Error* se = server::FindStatusError(e);
    c.Status(se ? server::StatusCodeOf(*se) : 500);
    (void)c.Send(se ? se->text() : "intern", "text/plain");
  };
  return cfg;
}

server::Handler answer(std::string body) {
  // The body is captured by copy because the handler runs long after this function's argument is
  // gone.
  return [body](Ctx& c) { return c.Send(body, "text/plain"); };
}

domain::User user(std::string name, std::vector<std::string> roles) {
  domain::User u;
  u.Username = std::move(name);
  u.Active = true;
  u.Roles = std::move(roles);
  return u;
}

TEST(SecurityHeadersTest, EveryAnswerCarriesTheHeadersAndHSTSOnlyWhenSecure) {
  server::Config cfg = testConfig();
  cfg.proxy.enabled = true;
  cfg.proxy.proxies.push_back(*common::ParsePrefix("10.0.0.0/8"));
  App app(cfg);
  app.Use(SecurityHeaders());
  app.Get("/", {answer("ok")});

  auto res = serve(app, "GET", "/");
  const std::pair<std::string, std::string> want[] = {
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Permissions-Policy",
       "accelerometer=(), autoplay=(), bluetooth=(), camera=(), display-capture=(), "
       "encrypted-media=(), geolocation=(), gyroscope=(), hid=(), idle-detection=(), "
       "local-fonts=(), magnetometer=(), microphone=(), midi=(), payment=(), "
       "screen-wake-lock=(), serial=(), usb=(), xr-spatial-tracking=()"},
      {"X-Permitted-Cross-Domain-Policies", "none"},
      {"Content-Security-Policy",
       "default-src 'self'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'; "
       "script-src 'self'; style-src 'self' 'unsafe-inline'; style-src-elem 'self'; "
       "style-src-attr 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; font-src "
       "'none'; object-src 'none'; frame-src 'none'; worker-src 'none'; media-src 'none'; "
       "manifest-src 'none'; require-trusted-types-for 'script'; trusted-types "
       "svelte-trusted-html"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"X-Robots-Tag", "noindex, nofollow"},
  };
  for (const auto& [k, v] : want) EXPECT_EQ(res.get(k), v) << k;
  // No forwarded header and no trusted peer: the request counts as plain HTTP, and HSTS must stay
  // away.
  EXPECT_FALSE(res.has("Strict-Transport-Security"));

  // Errors carry them too.
  EXPECT_EQ(serve(app, "GET", "/missing").get("X-Frame-Options"), "DENY");

  // The first and last case send the same header and differ in the peer alone, so they prove that
  // X-Forwarded-Proto counts when it comes from a configured proxy and is ignored otherwise.
  struct Case {
    std::string name, peer;
    FieldList headers;
    bool hsts;
  } cases[] = {
      {"untrusted peer claiming https", "192.0.2.1", {{"X-Forwarded-Proto", "https"}}, false},
      {"trusted proxy over http", "10.0.0.2", {{"X-Forwarded-Proto", "http"}}, false},
      {"trusted proxy over https", "10.0.0.2", {{"X-Forwarded-Proto", "https"}}, true},
  };
  for (const auto& tc : cases) {
    auto r = serve(app, "GET", "/", tc.headers, {}, tc.peer);
    EXPECT_EQ(r.get("Strict-Transport-Security"),
              tc.hsts ? "max-age=31536000; includeSubDomains" : "")
        << tc.name;
  }
}

// Both checks record what they were asked. The test can therefore prove not just who was signed in
// but also that a check was skipped, for example that a wrong key never falls back to a valid
// token.
TEST(AuthenticateTest, KeyFirstThenBearerToken) {
  std::vector<std::string> keyCalls, tokenCalls;
  KeyCheck keys = [&](const orm::Context&, const std::string& k) -> orm::Result<KeyOwner> {
    keyCalls.push_back(k);
    // The second member is the read-only mark: false lets the key write, true limits it to reading
    // methods. Both owners are admins, so the 403 of a read-only key comes from the key and not
    // from the role.
    if (k == "good-rw") return KeyOwner{user("keyowner", {"admin"}), false};
    if (k == "good-ro") return KeyOwner{user("reader", {"admin"}), true};
    return orm::fail(orm::Error("ungültiger API-Key"));
  };
  TokenCheck tokens = [&](const orm::Context&, const std::string& t) -> orm::Result<domain::User> {
    tokenCalls.push_back(t);
    if (t == "good") return user("tokenuser", {"viewer"});
    return orm::fail(orm::Error("ungültiges oder abgelaufenes Token"));
  };
  App app(testConfig());
  app.Use(Authenticate(keys, tokens));
  // Answers "-" for an anonymous request, which makes a failed sign-in visible although the status
  // stays 200.
  auto who = [](Ctx& c) {
    const domain::User* u = CurrentUser(c);
    return c.Send(u ? u->Username : "-", "text/plain");
  };
  // One route for any method, so that POST, DELETE, HEAD and OPTIONS reach the same handler and
  // differ only in what Authenticate does with them.
  app.Add("*", "/", {who});

  // Bad credentials expect 200 and "-": Authenticate leaves the request anonymous and refusing is
  // left to the guards. The exception is a read-only key with a writing method, which gets 403 at
  // once. The two lists at the end name the values each check must have seen, and an empty list
  // means it was not called.
  struct Case {
    std::string name, method;
    FieldList headers;
    int status;
    std::string body;
    std::vector<std::string> keyCalls, tokenCalls;
  } cases[] = {
      {"anonymous", "GET", {}, 200, "-", {}, {}},
      {"bearer token", "GET", {{"Authorization", "Bearer good"}}, 200, "tokenuser", {}, {"good"}},
      {"bad bearer token", "GET", {{"Authorization", "Bearer bad"}}, 200, "-", {}, {"bad"}},
      {"lower-case bearer prefix", "GET", {{"Authorization", "bearer good"}}, 200, "-", {}, {}},
      {"prefix without blank", "GET", {{"Authorization", "Bearergood"}}, 200, "-", {}, {}},
      {"key", "POST", {{"X-API-Key", "good-rw"}}, 200, "keyowner", {"good-rw"}, {}},
      {"bad key with good token stays anonymous",
       "GET",
       {{"X-API-Key", "wrong"}, {"Authorization", "Bearer good"}},
       200,
       "-",
       {"wrong"},
       {}},
      {"key wins over token",
       "GET",
       {{"X-API-Key", "good-rw"}, {"Authorization", "Bearer good"}},
       200,
       "keyowner",
       {"good-rw"},
       {}},
      {"read-only key reads", "GET", {{"X-API-Key", "good-ro"}}, 200, "reader", {"good-ro"}, {}},
      {"read-only key on HEAD", "HEAD", {{"X-API-Key", "good-ro"}}, 200, "reader", {"good-ro"}, {}},
      {"read-only key on OPTIONS",
       "OPTIONS",
       {{"X-API-Key", "good-ro"}},
       200,
       "reader",
       {"good-ro"},
       {}},
      {"read-only key writes",
       "POST",
       {{"X-API-Key", "good-ro"}},
       403,
       "API-Key hat nur Lese-Rechte (scope: read)",
       {"good-ro"},
       {}},
      {"read-only key deletes",
       "DELETE",
       {{"X-API-Key", "good-ro"}},
       403,
       "API-Key hat nur Lese-Rechte (scope: read)",
       {"good-ro"},
       {}},
      {"empty key header falls to the token",
       "GET",
       {{"X-API-Key", ""}, {"Authorization", "Bearer good"}},
       200,
       "tokenuser",
       {},
       {"good"}},
  };
  for (const auto& tc : cases) {
    // The checks write into these two vectors by reference, so leftovers of the previous case
    // would be compared with this one.
    keyCalls.clear();
    tokenCalls.clear();
    auto res = serve(app, tc.method, "/", tc.headers);
    EXPECT_EQ(res.status, tc.status) << tc.name;
    EXPECT_EQ(res.body, tc.body) << tc.name;
    EXPECT_EQ(keyCalls, tc.keyCalls) << tc.name;
    EXPECT_EQ(tokenCalls, tc.tokenCalls) << tc.name;
  }
}

TEST(GuardsTest, RequireAuthAndRequirePermission) {
  App app(testConfig());
  // Stands in for Authenticate: it puts a user under the same key that the guards read. An unknown
  // or missing X-Who stores nothing and leaves the request anonymous.
  app.Use([](Ctx& c) {
    std::string_view who = c.Get("X-Who");
    if (who == "admin") c.SetLocal(std::string(currentUserKey), user("a", {"admin"}));
    if (who == "viewer") c.SetLocal(std::string(currentUserKey), user("v", {"viewer"}));
    // A signed-in user without roles separates the two guards: RequireAuth lets it in,
    // RequirePermission does not.
    if (who == "none") c.SetLocal(std::string(currentUserKey), user("n", {}));
    return c.Next();
  });
  app.Get("/auth", {RequireAuth(), answer("in")});
  app.Get("/write", {RequirePermission("users:write"), answer("in")});
  // 401 means nobody is signed in, 403 means the user lacks the permission. RequirePermission has
  // to give both answers, as its route has no RequireAuth in front.
  struct Case {
    std::string path, who;
    int status;
    std::string body;
  } cases[] = {
      {"/auth", "", 401, "Anmeldung erforderlich"},
      {"/auth", "none", 200, "in"},
      {"/write", "", 401, "Anmeldung erforderlich"},
      {"/write", "viewer", 403, "fehlende Berechtigung: users:write"},
      {"/write", "none", 403, "fehlende Berechtigung: users:write"},
      {"/write", "admin", 200, "in"},
  };
  for (const auto& tc : cases) {
    FieldList h;
    if (!tc.who.empty()) h.add("X-Who", tc.who);
    auto res = serve(app, "GET", tc.path, h);
    EXPECT_EQ(res.status, tc.status) << tc.path << " " << tc.who;
    EXPECT_EQ(res.body, tc.body) << tc.path << " " << tc.who;
  }
}

TEST(WindowCounterTest, FixedWindowsCountRefusalsAndGiveBack) {
  orm::ManualClock clk;
  WindowCounter w(60s, 2, clk);
  auto v = w.allow("k");
  EXPECT_TRUE(v.allowed);
  EXPECT_EQ(v.wait, 60s);
  clk.advance(10s);
  v = w.allow("k");
  EXPECT_TRUE(v.allowed);
  EXPECT_EQ(v.wait, 50s);
  clk.advance(10s);
  // The count is now 3 against a limit of 2. The wait is what remains of the window: 60 s less the
  // 20 s that have passed.
  v = w.allow("k");  // third in the window
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.wait, 40s);
  const auto first = v.window;
  // The count goes from 3 to 2, and the next call raises it to 3 again, which is still above the
  // limit.
  w.release("k", first);  // refused requests count, so one give-back is not enough
  EXPECT_FALSE(w.allow("k").allowed);
  // Two give-backs take the count from 3 to 1, so the next request is number 2 and passes.
  w.release("k", first);
  w.release("k", first);
  EXPECT_TRUE(w.allow("k").allowed);
  EXPECT_TRUE(w.allow("other").allowed);  // keys are independent
  // 10 s + 10 s + 40 s is exactly the window length. The end belongs to the next window, so the
  // wait is the full 60 s again.
  clk.advance(40s);                       // the window began 60 s ago: a new one
  v = w.allow("k");
  EXPECT_TRUE(v.allowed);
  EXPECT_EQ(v.wait, 60s);
  w.release("never-seen", v.window);  // harmless
}

// A withdrawn request is given back like a released one, and a key with nothing counted is
// forgotten: a flood of requests that were never served leaves no windows behind.
TEST(WindowCounterTest, WithdrawnRequestsLeaveNoWindowBehind) {
  orm::ManualClock clk;
  WindowCounter w(60s, 1, clk);
  // The single count is taken back, which must remove the entry itself rather than leave one with
  // a count of 0.
  w.withdraw("once", w.allow("once").window);
  EXPECT_EQ(w.size(), 0u);
  const auto twice = w.allow("twice").window;
  // The refused call raises the count to 2. One withdrawal brings it to 1, so the key has to stay
  // in the map.
  EXPECT_FALSE(w.allow("twice").allowed);
  w.withdraw("twice", twice);
  EXPECT_EQ(w.size(), 1u);
  EXPECT_FALSE(w.allow("twice").allowed);  // one is still counted, and so is this one
  // The refusal above made it 2 once more, so it takes both withdrawals to empty the window. The
  // clock stands still, which is why the window value taken at the start still matches.
  w.withdraw("twice", twice);
  w.withdraw("twice", twice);
  EXPECT_TRUE(w.allow("twice").allowed);
  // Neither creates an entry nor touches another key: the one window left is that of "twice".
  w.withdraw("never-seen", twice);  // harmless
  EXPECT_EQ(w.size(), 1u);
}

// A request counted late in one window and given back after it ended (a login that waited for
// its lane past the boundary) leaves the next window alone: else every boundary would hand a
// client fresh attempts.
TEST(WindowCounterTest, ACountIsGivenBackOnlyToTheWindowThatTookIt) {
  // Both ways of giving back have to check the window, since either one alone could reopen the
  // limit.
  for (const bool withdraw : {false, true}) {
    SCOPED_TRACE(withdraw ? "withdraw" : "release");
    orm::ManualClock clk;
    WindowCounter w(60s, 1, clk);
    w.allow("k");
    // One second before the first window ends, so the next call still counts there and the step
    // after it crosses the boundary.
    clk.advance(59s);
    const auto late = w.allow("k");  // refused, counted in the first window
    EXPECT_FALSE(late.allowed);
    clk.advance(1s);
    const auto next = w.allow("k");  // the first of the next window
    EXPECT_TRUE(next.allowed);
    // A window is told apart by its start, here 0 s against 60 s after the first call.
    EXPECT_NE(next.window, late.window);
    if (withdraw)
      w.withdraw("k", late.window);
    else
      w.release("k", late.window);
    EXPECT_EQ(w.size(), 1u);
    // The new window holds 1, and this call makes it 2 against a limit of 1. Had the late
    // give-back reached it, the call would have been number 1 and allowed.
    EXPECT_FALSE(w.allow("k").allowed) << "the next window kept its count";
  }
}

// The same through the login windows: an attempt counted just before its window ended and
// withdrawn after it (never served) does not clear the windows its address and name have now.
TEST(LoginWindowsTest, AWithdrawnAttemptLeavesTheNextWindowAlone) {
  orm::ManualClock clk;
  LoginWindows logins(1, clk);
  const std::string body = R"({"password":"x"})";  // no name: the address's window alone
  ASSERT_NE(logins.Admit("192.0.2.1", body), nullptr);
  // The login window lasts 300 s, so this attempt falls into its last second.
  clk.advance(299s);
  auto late = logins.Admit("192.0.2.1", body);  // refused in the first window
  ASSERT_TRUE(late->refusedWait);
  clk.advance(1s);
  auto next = logins.Admit("192.0.2.1", body);
  EXPECT_FALSE(next->refusedWait);
  // The attempt carries the window it was counted in. That one started 300 s earlier than the
  // address's present window, so nothing is taken off.
  logins.Withdraw(*late);
  auto third = logins.Admit("192.0.2.1", body);
  EXPECT_TRUE(third->refusedWait) << "the attempt of the new window still counts";
}

TEST(WindowCounterTest, SweepsExpiredKeysOnlyAboveTheThreshold) {
  orm::ManualClock clk;
  WindowCounter w(60s, 1, clk);
  // The loop runs one past the threshold. The size is compared before a key is inserted, so even
  // the last of these calls sees exactly kSweepAbove entries and does not sweep.
  for (size_t i = 0; i <= WindowCounter::kSweepAbove; ++i) w.allow("k" + std::to_string(i));
  EXPECT_EQ(w.size(), WindowCounter::kSweepAbove + 1);
  clk.advance(30s);
  w.allow("fresh");  // above the threshold, but nothing has expired yet
  EXPECT_EQ(w.size(), WindowCounter::kSweepAbove + 2);
  clk.advance(30s);
  w.allow("late");  // the first keys' windows have now run out
  // The sweep at 60 s drops the keys from the loop. "fresh" is 30 s old and stays, and "late" is
  // added after the sweep, which makes two.
  EXPECT_EQ(w.size(), 2u);
}

TEST(RateLimitTest, APIKeyWindowPerKeyWithRetryAfter) {
  orm::ManualClock clk;
  App app(testConfig());
  app.Use(APIKeyRateLimit(1, clk));
  app.Get("/", {answer("ok")});
  EXPECT_EQ(serve(app, "GET", "/", {{"X-API-Key", "a"}}).status, 200);
  auto second = serve(app, "GET", "/", {{"X-API-Key", "a"}});
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.body, "Rate-Limit überschritten — bitte später erneut versuchen");
  // The whole 60 s are left, and the header is the wait in whole seconds plus one, so a client
  // that obeys it comes back after the window has ended.
  EXPECT_EQ(second.get("Retry-After"), "61");
  clk.advance(1500ms);
  // 58.5 s are left, cut to 58 and raised by one to 59. The limit is per key, so "b" passes while
  // "a" is still refused.
  EXPECT_EQ(serve(app, "GET", "/", {{"X-API-Key", "a"}}).get("Retry-After"), "59");
  EXPECT_EQ(serve(app, "GET", "/", {{"X-API-Key", "b"}}).status, 200);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(serve(app, "GET", "/").status, 200);  // no key: untouched
  // 61.5 s after the first request of "a", so its window has run out.
  clk.advance(60s);
  EXPECT_EQ(serve(app, "GET", "/", {{"X-API-Key", "a"}}).status, 200);
}

TEST(RateLimitTest, ZeroOrLessIsAPassThrough) {
  // Both limiters get the same value, and five requests in a row with one key and one address
  // would exceed a limit that treated zero or less as "allow the first".
  for (int limit : {0, -1}) {
    App app(testConfig());
    app.Use(APIKeyRateLimit(limit));
    app.Post("/login", {LoginRateLimit(limit), answer("ok")});
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(serve(app, "POST", "/login", {{"X-API-Key", "a"}}).status, 200);
    }
  }
}

TEST(RateLimitTest, LoginWindowCountsFailuresPerAddressAndName) {
  orm::ManualClock clk;
  App app(testConfig());
  // The handler fails unless the body says "right".
  app.Post("/login", {LoginRateLimit(10, clk), [](Ctx& c) -> orm::Status {
                        if (c.Body().find("right") != std::string_view::npos)
                          return c.Send("token", "text/plain");
                        // Returned as an error and not as an answer, which the limiter treats as a
                        // failed attempt that stays counted.
                        return orm::fail(server::NewError(401, "ungültige Anmeldedaten"));
                      }});
  auto login = [&](std::string body, std::string ip) {
    return serve(app, "POST", "/login", {{"Content-Type", "application/json"}}, std::move(body),
                 ip);
  };

  // Ten failures fill the address's window exactly. The success after the fifth is given back: if
  // it stayed counted, the last failure would be number 11 and get 429 instead of 401.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(login(R"({"username":"u1"})", "192.0.2.1").status, 401) << i;
    if (i == 4) {
      EXPECT_EQ(login(R"({"username":"u2","password":"right"})", "192.0.2.1").status, 200);
    }
  }
  auto r = login(R"({"username":"u3"})", "192.0.2.1");
  EXPECT_EQ(r.status, 429);
  // The clock has not moved since the first attempt, so the wait is the full 300 s plus one.
  EXPECT_EQ(r.get("Retry-After"), "301");

  // The name is shared across addresses, trimmed and lower-cased.
  for (int i = 0; i < 10; ++i) {
    // A new address per attempt keeps the address windows at 1, so the later refusal can only come
    // from the name's window.
    EXPECT_EQ(login(R"({"username":"Eve "})", "198.51.100." + std::to_string(i)).status, 401);
  }
  EXPECT_EQ(login(R"({"username":"eve"})", "203.0.113.1").status, 429);

  // Blanks around the body do not take a guess out of the name's window.
  const std::string pad(5000, ' ');
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(
        login(pad + R"({"username":"mallory"})" + pad, "198.18.0." + std::to_string(i)).status,
        401);
  }
  // Even the right password is refused, because the limiter stops the request before the handler
  // looks at it.
  EXPECT_EQ(login(R"({"username":"mallory","password":"right"})", "203.0.113.2").status, 429);

  // Exactly one window length later the same address may try again, and the answer comes from the
  // handler.
  clk.advance(300s);
  EXPECT_EQ(login(R"({"username":"u3"})", "192.0.2.1").status, 401);
}

TEST(PeekUsernameTest, ReadsTheLoginName) {
  // Builds n further array elements, each with its comma, to follow a first "0" that the body
  // already has.
  auto zeros = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += ",0";
    return out;
  };
  // An unreadable body or a name that is no string gives an empty name. The value limit is met
  // exactly by object, name, pad and kJsonMaxValues - 3 zeros; one zero more and nothing is read.
  // Likewise 63 arrays inside the object are accepted and 64 are not.
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"username":" Alice ","password":"x"})", "alice"},
      {R"({"USERNAME":"Bob"})", "bob"},
      {R"({"username":"ÄRGER"})", "ärger"},
      {R"({"username":7})", ""},
      {R"({"user":"x"})", ""},
      {"not json", ""},
      {"", ""},
      {R"({"username":")" + std::string(100, 'x') + R"("})", std::string(64, 'x')},
      // Padding does not hide the name: the login handler reads such bodies too.
      {R"({"username":"a","pad":")" + std::string(4100, ' ') + R"("})", "a"},
      {std::string(5000, ' ') + R"({"username":"mallory"})" + std::string(5000, ' '), "mallory"},
      // Nesting is bounded as in the login handler, which refuses what is deeper.
      {R"({"username":"a","pad":)" + std::string(63, '[') + std::string(63, ']') + "}", "a"},
      {R"({"username":"a","pad":)" + std::string(64, '[') + std::string(64, ']') + "}", ""},
      // So is the number of values: the object, the name, the pad and its zeros.
      {R"({"username":"a","pad":[0)" + zeros(orm::kJsonMaxValues - 4) + "]}", "a"},
      {R"({"username":"a","pad":[0)" + zeros(orm::kJsonMaxValues - 3) + "]}", ""},
  };
  // The message shows the start of the body alone, as some bodies run to thousands of characters.
  for (const auto& tc : cases) EXPECT_EQ(peekUsername(tc.body), tc.want) << tc.body.substr(0, 40);
}

TEST(AccessLogTest, OneLinePerRequestWithLevelsAndAttributes) {
  orm::ManualClock clk;
  std::ostringstream out;
  // Separate from clk, so the time that a handler adds to measure a duration does not move the
  // log's own clock.
  const orm::ManualClock epoch(orm::Time::fromUnix(0));
  logging::Logger logger(out, logging::Level::Info, epoch);
  App app(testConfig());
  app.Use(AccessLog(logger, clk));
  // Runs after AccessLog in the chain and still has to show up as user=anna, so the log must look
  // for the user once the rest of the chain has returned.
  app.Use([&](Ctx& c) {
    if (c.Get("X-Who") == "anna") c.SetLocal(std::string(currentUserKey), user("anna", {}));
    return c.Next();
  });
  app.Get("/ok", {[&](Ctx& c) {
            // One microsecond short of 2 ms: the expected duration_ms=1 shows that the value is
            // cut, not rounded.
            clk.advance(1999us);
            return c.Send("fine", "text/plain");
          }});
  app.Get("/teapot", {[](Ctx& c) { return c.Status(418).Send("", "text/plain"); }});
  app.Get("/fail", {[](Ctx&) -> orm::Status { return orm::fail(orm::Error("kaputt")); }});

  struct Case {
    std::string target;
    FieldList headers;
    std::string want;
  } cases[] = {
      {"/ok?x=1",
       {{"X-Who", "anna"}},
       "level=INFO msg=request method=GET path=/ok status=200 duration_ms=1 ip=192.0.2.1 "
       "user=anna"},
      {"/teapot",
       {},
       "level=WARN msg=request method=GET path=/teapot status=418 duration_ms=0 ip=192.0.2.1"},
      {"/missing",
       {},
       "level=WARN msg=request method=GET path=/missing status=404 duration_ms=0 ip=192.0.2.1"},
      {"/fail",
       {},
       "level=ERROR msg=request method=GET path=/fail status=500 duration_ms=0 ip=192.0.2.1"},
  };
  for (const auto& tc : cases) {
    out.str("");
    serve(app, "GET", tc.target, tc.headers);
    std::string line = out.str();
    // Whatever stands before the level is skipped, so the comparison covers the request's own
    // attributes up to the line end. The assertion below must stop the test on a miss, since
    // substr would throw for npos.
    auto at = line.find("level=");
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_EQ(line.substr(at), tc.want + "\n") << tc.target;
  }
}

TEST(AccessLogTest, DebugLevelAddsQueryAndUserAgent) {
  std::ostringstream out;
  logging::Logger logger(out, logging::Level::Debug);
  App app(testConfig());
  app.Use(AccessLog(logger));
  app.Get("/", {answer("ok")});
  serve(app, "GET", "/?a=1&b=2", {{"User-Agent", "probe/1"}});
  // Looks for a part of the line because this logger runs on the default clock and its time and
  // duration vary. At Info level, as in the test above, query and user agent are absent.
  EXPECT_NE(out.str().find(R"(ip=192.0.2.1 query="a=1&b=2" user_agent=probe/1)"), std::string::npos)
      << out.str();
}

// Checks both sides of the steps at 400 and 500, where an off-by-one would show.
TEST(AccessLogTest, LevelFor) {
  EXPECT_EQ(levelFor(200), logging::Level::Info);
  EXPECT_EQ(levelFor(399), logging::Level::Info);
  EXPECT_EQ(levelFor(400), logging::Level::Warn);
  EXPECT_EQ(levelFor(499), logging::Level::Warn);
  EXPECT_EQ(levelFor(500), logging::Level::Error);
}

}  // namespace
}  // namespace middlewares
