/*
 * Checks the request pipeline and the JSON body binder in process, with no socket involved. The
 * routing tests build an App, push a hand-made Request through App::Serve by way of serve(), and
 * compare the Response or a value that a handler captured. The small handler factories make the
 * path through the layers visible: named() writes route and parameters into the body, mark()
 * leaves a header for each step passed. The proxy tests vary the trust rules together with the
 * peer address and headers, while the binder test skips the App's layers and calls Bind on a Ctx
 * directly.
 */
#include "internal/api/server/app.h"

#include <gtest/gtest.h>

#include "internal/api/server/bind.h"
#include "orm/model/record.h"

namespace server {
namespace {

Response serve(const App& app, std::string method, std::string target, FieldList headers = {},
               std::string remote = "192.0.2.1") {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.headers = std::move(headers);
  req.remoteIP = std::move(remote);
  Response res;
  app.Serve(req, res);
  return res;
}

// Answers with a fixed name and the parameters it was given.
Handler named(std::string name) {
  // The name is captured by value because the handler outlives this call inside the App. Param is
  // empty for an unknown name, so one format fits every route.
  return [name](Ctx& c) {
    return c.Send(name + " id=" + std::string(c.Param("id")) +
                      " sid=" + std::string(c.Param("sid")) + " *=" + std::string(c.Param("*")),
                  "text/plain");
  };
}

// Marks the answer and passes on.
Handler mark(std::string header) {
  return [header](Ctx& c) {
    // Set before Next, so the mark is there whatever the later layers answer, even a 404.
    c.Set(header, "1");
    return c.Next();
  };
}

// Order matters here: both marking steps are registered ahead of the routes, because a route that
// answers ends the chain and a step behind it would not run.
App routingApp() {
  App app;
  app.Use(mark("X-Global"));
  app.Use("/api", {mark("X-Api")});
  app.Get("/api/items", {named("list")});
  app.Post("/api/items", {named("create")});
  app.Get("/api/items/:id", {named("get")});
  app.Get("/api/items/:id/parts/:sid", {named("part")});
  app.Delete("/api/items/:id", {named("delete")});
  app.Get("/files/*", {named("files")});
  return app;
}

// The two 404 cases pin down segment matching: "/api/items/7/extra" has one segment too many for
// ":id" and lacks the "parts" that the longer route needs, and "/apiary" is not "api".
TEST(AppTest, RoutesMatchByMethodAndPath) {
  App app = routingApp();
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/items", 200, "list id= sid= *="},
      {"POST", "/api/items", 200, "create id= sid= *="},
      {"GET", "/api/items/", 200, "list id= sid= *="},       // one trailing slash
      {"GET", "/API/Items", 200, "list id= sid= *="},        // letter case
      {"GET", "/api/items/AbC", 200, "get id=AbC sid= *="},  // parameter as sent
      {"GET", "/api/items/7/parts/x?q=1", 200, "part id=7 sid=x *="},
      {"HEAD", "/api/items/7", 200, "get id=7 sid= *="},  // GET routes answer HEAD
      {"DELETE", "/api/items/7", 200, "delete id=7 sid= *="},
      {"GET", "/files/a/b.txt", 200, "files id= sid= *=a/b.txt"},
      {"GET", "/files", 200, "files id= sid= *="},
      {"GET", "/api/items/7/extra", 404, "Cannot GET /api/items/7/extra"},
      {"GET", "/apiary", 404, "Cannot GET /apiary"},
  };
  for (const auto& tc : cases) {
    auto res = serve(app, tc.method, tc.target);
    EXPECT_EQ(res.status, tc.status) << tc.method << " " << tc.target;
    EXPECT_EQ(res.body, tc.body) << tc.method << " " << tc.target;
    // Checked for the 404 cases too, since the global step runs before it is known whether a route
    // matches.
    EXPECT_EQ(res.get("X-Global"), "1") << tc.target;
  }
}

// A prefix is compared by whole segments, not by characters: "/apiary" begins with the letters of
// "/api" but must not get its step.
TEST(AppTest, GroupStepsRunOnlyAtOrBelowTheirPrefix) {
  App app = routingApp();
  EXPECT_EQ(serve(app, "GET", "/api/items").get("X-Api"), "1");
  EXPECT_EQ(serve(app, "GET", "/api/nothing").get("X-Api"), "1");  // also where no route is
  EXPECT_EQ(serve(app, "GET", "/apiary").get("X-Api"), "");
  EXPECT_EQ(serve(app, "GET", "/files/x").get("X-Api"), "");
}

// The Allow list follows registration order, with HEAD added right after GET. For "/api/items/9"
// only the two ":id" routes take the path, so POST is absent although "/api/items" has it.
TEST(AppTest, AnotherMethodsRouteMakesIt405WithAllow) {
  App app = routingApp();
  struct Case {
    std::string method, target, allow;
  } cases[] = {
      {"PUT", "/api/items", "GET, HEAD, POST"},
      {"POST", "/api/items/9", "GET, HEAD, DELETE"},
      {"PATCH", "/files/x", "GET, HEAD"},
  };
  for (const auto& tc : cases) {
    auto res = serve(app, tc.method, tc.target);
    EXPECT_EQ(res.status, 405) << tc.target;
    EXPECT_EQ(res.get("Allow"), tc.allow) << tc.target;
  }
}

TEST(AppTest, AStepThatAnswersStopsTheChain) {
  App app;
  app.Use("/guarded", {[](Ctx&) -> orm::Status { return orm::fail(NewError(401, "nein")); }});
  app.Get("/guarded/x", {named("x")});
  auto res = serve(app, "GET", "/guarded/x");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, "nein");
}

// The answer must carry the inner error's text, "konflikt", and not the wrapping "kontext". An
// error without a status inside makes FindStatusError return nullptr, which selects the 500
// branch.
TEST(AppTest, ErrorHandlerSeesStatusErrorsThroughWrapping) {
  App app(Config{.errorHandler = [](Ctx& c, const orm::Error& e) {
    const orm::Error* se = FindStatusError(e);
    c.Status(se ? StatusCodeOf(*se) : 500);
    (void)c.Send(se ? se->text() : "other", "text/plain");
  }});
  app.Get("/wrapped", {[](Ctx&) -> orm::Status {
            return orm::fail(orm::wrap(NewError(409, "konflikt"), "kontext"));
          }});
  app.Get("/plain", {[](Ctx&) -> orm::Status { return orm::fail(orm::Error("geheim")); }});
  auto w = serve(app, "GET", "/wrapped");
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body, "konflikt");
  auto p = serve(app, "GET", "/plain");
  EXPECT_EQ(p.status, 500);
  EXPECT_EQ(p.body, "other");
}

// A request with refusal set bypasses the layer table, so even a step for every path stays out.
// Headers that such a step would add have to come from beforeRefusal instead.
TEST(AppTest, RefusedRequestsRunNoRoute) {
  bool routed = false;
  bool decorated = false;
  App app(Config{.beforeRefusal = [&](Ctx&) { decorated = true; }});
  app.Use([&](Ctx& c) {
    routed = true;
    return c.Next();
  });
  Request req;
  req.method = "POST";
  req.target = "/";
  req.refusal = 413;
  Response res;
  app.Serve(req, res);
  EXPECT_EQ(res.status, 413);
  EXPECT_FALSE(routed);
  EXPECT_TRUE(decorated);
}

// The key must match in full, so "sites" does not supply "site", and of two equal keys the first
// wins.
TEST(AppTest, QueryValuesAreDecoded) {
  App app;
  app.Get("/q", {[](Ctx& c) { return c.Send("[" + c.Query("site") + "]", "text/plain"); }});
  struct Case {
    std::string target, body;
  } cases[] = {
      {"/q?site=abc", "[abc]"},
      {"/q?x=1&site=a%20b+c", "[a b c]"},
      {"/q?site=%zz", "[%zz]"},
      {"/q?sites=1", "[]"},
      {"/q", "[]"},
      {"/q?site=1&site=2", "[1]"},
  };
  for (const auto& tc : cases) EXPECT_EQ(serve(app, "GET", tc.target).body, tc.body) << tc.target;
}

ProxyTrust trust(std::vector<std::string> prefixes, bool loopback = false) {
  ProxyTrust t;
  t.enabled = true;
  t.loopback = loopback;
  for (const auto& p : prefixes) t.proxies.push_back(*common::ParsePrefix(p));
  return t;
}

TEST(AppTest, ClientAddressBehindTrustedProxies) {
  struct Case {
    std::string name;
    ProxyTrust proxy;
    std::string peer;
    FieldList headers;
    std::string ip;
  } cases[] = {
      {"no trust: header ignored",
       ProxyTrust{},
       "10.0.0.1",
       {{"X-Forwarded-For", "1.2.3.4"}},
       "10.0.0.1"},
      {"untrusted peer",
       trust({"10.0.0.0/8"}),
       "192.0.2.9",
       {{"X-Forwarded-For", "1.2.3.4"}},
       "192.0.2.9"},
      {"trusted peer",
       trust({"10.0.0.0/8"}),
       "10.0.0.1",
       {{"X-Forwarded-For", "1.2.3.4"}},
       "1.2.3.4"},
      {"spoofed leftmost entry",
       trust({"10.0.0.0/8"}),
       "10.0.0.1",
       {{"X-Forwarded-For", "6.6.6.6, 1.2.3.4"}},
       "1.2.3.4"},
      {"chain of trusted proxies",
       trust({"10.0.0.0/8"}),
       "10.0.0.1",
       {{"X-Forwarded-For", "6.6.6.6, 1.2.3.4, 10.1.1.1, 10.2.2.2"}},
       "1.2.3.4"},
      {"every entry trusted: leftmost",
       trust({"10.0.0.0/8"}),
       "10.0.0.1",
       {{"X-Forwarded-For", "10.9.9.9, 10.1.1.1"}},
       "10.9.9.9"},
      {"invalid entries skipped",
       trust({"10.0.0.0/8"}),
       "10.0.0.1",
       {{"X-Forwarded-For", "1.2.3.4, garbage, "}},
       "1.2.3.4"},
      {"nothing valid: the peer",
       trust({"10.0.0.0/8"}),
       "10.0.0.1",
       {{"X-Forwarded-For", "garbage"}},
       "10.0.0.1"},
      {"no header: the peer", trust({"10.0.0.0/8"}), "10.0.0.1", {}, "10.0.0.1"},
      {"several header lines",
       trust({"10.0.0.0/8"}),
       "10.0.0.1",
       {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "1.2.3.4"}},
       "1.2.3.4"},
      {"loopback keyword",
       trust({}, true),
       "127.0.0.1",
       {{"X-Forwarded-For", "2001:db8::1"}},
       "2001:db8::1"},
      {"single address",
       trust({"127.0.0.1/32"}),
       "127.0.0.1",
       {{"X-Forwarded-For", "[2001:db8::2]"}},
       "2001:db8::2"},
  };
  for (auto& tc : cases) {
    std::string got;
    // Trust is part of the App's configuration, so each case needs an App of its own.
    App app(Config{.proxy = tc.proxy});
    app.Get("/", {[&](Ctx& c) -> orm::Status {
              got = c.IP();
              return {};
            }});
    serve(app, "GET", "/", tc.headers, tc.peer);
    EXPECT_EQ(got, tc.ip) << tc.name;
  }
}

// Only the configured header counts; X-Forwarded-For is sent along to show that it is then
// ignored.
TEST(AppTest, ProxyHeaderNameIsConfigurable) {
  ProxyTrust t = trust({"10.0.0.0/8"});
  t.header = "X-Real-IP";
  std::string got;
  App app(Config{.proxy = t});
  app.Get("/", {[&](Ctx& c) -> orm::Status {
            got = c.IP();
            return {};
          }});
  serve(app, "GET", "/", {{"X-Forwarded-For", "1.1.1.1"}, {"X-Real-IP", "2.2.2.2"}}, "10.0.0.1");
  EXPECT_EQ(got, "2.2.2.2");
}

// The peer's trust decides before any header does, and the scheme is compared without regard to
// letter case.
TEST(AppTest, SecureOnlyForTrustedProxiesReportingHttps) {
  struct Case {
    std::string name;
    ProxyTrust proxy;
    std::string peer;
    FieldList headers;
    bool secure;
  } cases[] = {
      {"plain", ProxyTrust{}, "10.0.0.1", {}, false},
      {"untrusted peer claims https",
       ProxyTrust{},
       "10.0.0.1",
       {{"X-Forwarded-Proto", "https"}},
       false},
      {"trusted proxy https",
       trust({"10.0.0.0/8"}),
       "10.0.0.1",
       {{"X-Forwarded-Proto", "HTTPS"}},
       true},
      {"trusted proxy http",
       trust({"10.0.0.0/8"}),
       "10.0.0.1",
       {{"X-Forwarded-Proto", "http"}},
       false},
      {"trusted proxy ssl on",
       trust({"10.0.0.0/8"}),
       "10.0.0.1",
       {{"X-Forwarded-Ssl", "on"}},
       true},
  };
  for (auto& tc : cases) {
    bool got = false;
    App app(Config{.proxy = tc.proxy});
    app.Get("/", {[&](Ctx& c) -> orm::Status {
              got = c.Secure();
              return {};
            }});
    serve(app, "GET", "/", tc.headers, tc.peer);
    EXPECT_EQ(got, tc.secure) << tc.name;
  }
}

// Count keeps its default of 0 when the JSON has no such member, which the "NAME" case relies on.
struct Sample {
  std::string Name;
  int Count = 0;
  ORM_FIELDS(Sample, ORM_FJ(Name, "", "name"), ORM_FJ(Count, "", "count"))
};

TEST(BindTest, DecodesJSONByContentType) {
  struct Case {
    std::string contentType, body;
    bool ok;
    std::string name;
    int count;
  } cases[] = {
      {"application/json", R"({"name":"a","count":2})", true, "a", 2},
      {"Application/JSON; charset=utf-8", R"({"NAME":"b","extra":[1]})", true, "b", 0},
      {"application/json", R"({"count":"2"})", false, "", 0},
      {"application/json", "not json", false, "", 0},
      {"application/json", "", false, "", 0},
      {"application/json", "[1]", false, "", 0},
      {"text/plain", R"({"name":"a"})", false, "", 0},
      {"", R"({"name":"a"})", false, "", 0},
  };
  for (const auto& tc : cases) {
    Request req;
    req.method = "POST";
    req.target = "/";
    req.headers = {{"Content-Type", tc.contentType}};
    req.body = tc.body;
    Response res;
    App app;
    // Ctx keeps references to all three arguments, so they are declared first and outlive it.
    Ctx c(app, req, res);
    Sample s;
    auto st = Bind(c, s);
    EXPECT_EQ(st.has_value(), tc.ok) << tc.contentType << " " << tc.body;
    // After a failed decode the record's contents are left unchecked; callers should not count on
    // them.
    if (tc.ok) {
      EXPECT_EQ(s.Name, tc.name);
      EXPECT_EQ(s.Count, tc.count);
    }
  }
}

}  // namespace
}  // namespace server
