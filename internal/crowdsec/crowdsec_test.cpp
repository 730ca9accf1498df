/*
 * Checks the client's settings, alert text, token handling, queue and sender. Most tests call the
 * private push and alertBody directly through ClientTestPeer, so they run on the test's own thread
 * and need no waiting. FakeLAPI plays the Local API with prepared answers and counts the calls,
 * and fixed clocks make time stamps and token expiry exact. Only the sender test goes through
 * Start and the queue, and the last test talks to a real Local API when one is configured.
 */
#include "internal/crowdsec/crowdsec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/crowdsec/lapi_testing.h"
#include "internal/testsupport/http_testing.h"
#include "internal/testsupport/log_testing.h"
#include "internal/version/version.h"
#include "orm/model/json.h"

namespace crowdsec {

// The client's friend, which opens its private parts to the tests. Its push skips queue and
// sender, so the result comes back directly instead of ending in the log.
struct ClientTestPeer {
  static orm::Status push(Client& c, const Alert& a) {
    return c.push(orm::Context::Background(), a);
  }
  static std::string body(const Client& c, const Alert& a) { return c.alertBody(a); }
  static size_t queued(Client& c) {
    // Takes the client's own lock, so the size may be read even while a sender is running.
    std::lock_guard lock(c.queueMu_);
    return c.queue_.size();
  }
};

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testsupport::Answer;
using ::testsupport::HttpTestServer;
using ::testsupport::Request;

const orm::Time kNow = orm::Time::fromUnix(1717243200);  // 2024-06-01T12:00:00Z
// Does not move on by itself, and being const it cannot be set either. Tests that need time to
// pass make their own clock.
const orm::ManualClock kStoppedClock{kNow};

// Fills in every text and the duration, because the constructor takes the settings as they are;
// the defaults come from New, which these tests bypass.
Config config(std::string url) {
  return Config{.URL = std::move(url),
                .MachineID = "pelorin",
                .Password = "pw",
                .Origin = "crowdsec",
                .Scenario = "vantrel/pelorin",
                .DecisionType = "ban",
                .BanDuration = 4h};
}

TEST(CrowdSecNew, ChecksAndDefaults) {
  struct Case {
    std::string url, machine, password;
    std::string error;  // empty: success
  };
  for (const Case& c : std::vector<Case>{
           {"", "m", "p", "crowdsec: lapi_url fehlt"},
           {" /// ", "m", "p", "crowdsec: lapi_url fehlt"},
           {"http://lapi:8080", "", "p",
            "crowdsec: machine_id und password sind Pflicht (cscli machines add <id> --password "
            "<pw>)"},
           {"http://lapi:8080", "m", "",
            "crowdsec: machine_id und password sind Pflicht (cscli machines add <id> --password "
            "<pw>)"},
           {"  http://lapi:8080// \n", "m", "p", ""},
       }) {
    // Origin, scenario, decision type and duration are left empty or zero here, so the one
    // successful case also shows all the defaults.
    auto got = New(logging::Logger(), c.url, c.machine, c.password, "", "", "", 0s, false);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    const Config& cfg = (*got)->config();
    EXPECT_EQ(cfg.URL, "http://lapi:8080");
    EXPECT_EQ(cfg.Origin, "crowdsec");
    EXPECT_EQ(cfg.Scenario, "vantrel/pelorin");
    EXPECT_EQ(cfg.DecisionType, "ban");
    EXPECT_EQ(cfg.BanDuration, 4h);
  }
  // The opposite case: values that are given must come through unchanged, 90 minutes instead of
  // four hours for example.
  auto own = New(logging::Logger(), "https://lapi", "m", "p", "pelorin", "acme/forms", "captcha",
                 90min, true);
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)->config().Origin, "pelorin");
  EXPECT_EQ((*own)->config().Scenario, "acme/forms");
  EXPECT_EQ((*own)->config().DecisionType, "captcha");
  EXPECT_EQ((*own)->config().BanDuration, 90min);
  EXPECT_TRUE((*own)->config().InsecureSkipVerify);
}

TEST(CrowdSecShorten, CutsAfter200Bytes) {
  // Exactly 200 bytes is the longest text that stays whole; 300 bytes keep the first 200 and gain
  // the "…".
  EXPECT_EQ(shorten(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(shorten(std::string(300, 'b')), std::string(200, 'b') + "…");
  EXPECT_EQ(shorten(""), "");
}

TEST(CrowdSecAlert, TheOneAlertOfAPost) {
  // The whole text is compared, so the order of the keys and the types of the values are fixed
  // too: the score is the string "120", the event count the number 5.
  Client c(config("http://lapi"), logging::Logger(), kStoppedClock);
  EXPECT_EQ(
      ClientTestPeer::body(c, Alert{.IP = "192.0.2.1",
                                    .Reason = "Vantrel Pelorin: 5 Abwehr-Treffer (Score "
                                              "120) in 10m0s",
                                    .Signals = {"challenge ungueltig x2", "honeypot"},
                                    .Score = 120,
                                    .Events = 5}),
      R"([{"scenario":"vantrel/pelorin","scenario_hash":"","scenario_version":"",)"
      R"("message":"Vantrel Pelorin: 5 Abwehr-Treffer (Score 120) in 10m0s",)"
      R"("events_count":5,"start_at":"2024-06-01T12:00:00Z","stop_at":"2024-06-01T12:00:00Z",)"
      R"("created_at":"2024-06-01T12:00:00Z","capacity":0,"leakspeed":"0","simulated":false,)"
      R"("remediation":true,"events":[],"decisions":[{"origin":"crowdsec","type":"ban",)"
      R"("scope":"Ip","value":"192.0.2.1","duration":"4h0m0s","scenario":"vantrel/pelorin"}],)"
      R"("source":{"scope":"Ip","value":"192.0.2.1","ip":"192.0.2.1"},)"
      R"("meta":[{"key":"score","value":"120"},)"
      R"({"key":"signals","value":"challenge ungueltig x2, honeypot"}]}])");

  // No signals: the score alone; no events: one; no reason: the scenario.
  auto bare = orm::jsonParse(ClientTestPeer::body(c, Alert{.IP = "2001:db8::1", .Score = 7}));
  ASSERT_TRUE(bare);
  const auto& a = (*bare)[0];
  EXPECT_EQ(a["message"], "vantrel/pelorin");
  EXPECT_EQ(a["events_count"], 1);
  EXPECT_EQ(a["meta"].dump(), R"([{"key":"score","value":"7"}])");
  EXPECT_EQ(a["decisions"][0]["value"], "2001:db8::1");
}

// A fake Local API: logins and alerts answered from the test's table, each request kept.
struct FakeLAPI {
  // Both lists need at least one answer before a matching request arrives, because the handler
  // takes size() - 1 as the highest index.
  std::vector<Answer> logins, alerts;
  size_t loginCount = 0, alertCount = 0;
  std::mutex mu;
  // Declared last, so the lists, counters and mutex exist before the server can call the handler
  // and are destroyed after it.
  HttpTestServer server{[this](const Request& r) {
    std::lock_guard lock(mu);
    // The last answer repeats: with two answers, calls one, two and three get the first, the
    // second and the second again. The counter goes on counting all the same.
    if (r.path == "/v1/watchers/login") return logins[std::min(loginCount++, logins.size() - 1)];
    return alerts[std::min(alertCount++, alerts.size() - 1)];
  }};

  // A successful login answer. The default expiry lies far beyond the times these tests use, so
  // such a token is replaced only after a refusal.
  static Answer token(std::string token, std::string expire = "2999-01-01T00:00:00Z") {
    return Answer{200, "OK",
                  R"({"code":200,"expire":")" + expire + R"(","token":")" + token + R"("})"};
  }
};

TEST(CrowdSecPush, LogsInOnceAndReusesTheToken) {
  FakeLAPI lapi;
  lapi.logins = {FakeLAPI::token("t1")};
  lapi.alerts = {Answer{201, "Created", R"(["1"])"}};
  Client c(config(lapi.server.url()), logging::Logger(), kStoppedClock);
  const Alert a{.IP = "192.0.2.1", .Reason = "r", .Score = 100, .Events = 2};
  // Two pushes make three requests: one login and two alerts that share its token.
  ASSERT_TRUE(ClientTestPeer::push(c, a));
  ASSERT_TRUE(ClientTestPeer::push(c, a));

  auto reqs = lapi.server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/v1/watchers/login");
  EXPECT_EQ(reqs[0].body,
            R"({"machine_id":"pelorin","password":"pw","scenarios":["vantrel/pelorin"]})");
  EXPECT_EQ(reqs[0].header("authorization"), "");
  EXPECT_EQ(reqs[0].header("user-agent"), fmt::format("vantrel-pelorin/{}", version::Version));
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].path, "/v1/alerts");
    EXPECT_EQ(reqs[i].header("authorization"), "Bearer t1");
    EXPECT_EQ(reqs[i].header("content-type"), "application/json");
    // Building the body again gives the same text only because the clock stands still; otherwise
    // the time stamps could differ.
    EXPECT_EQ(reqs[i].body, ClientTestPeer::body(c, a));
  }
}

TEST(CrowdSecPush, TokenLifetime) {
  struct Case {
    std::string expire;
    orm::Duration later;  // when the second alert is pushed
    // All logins of the case, including the one for the first alert: 1 means that the token was
    // reused, 2 that it was replaced.
    size_t logins;
  };
  // The clock starts at 12:00:00. An expiry of 13:00:00 less 60 seconds gives 12:59:00, so a push
  // at 12:58:59 still uses the token and one at 12:59:00 logs in again. The unreadable expiry puts
  // the same edge at 12:05:00. The limit itself already counts as expired.
  for (const Case& c : std::vector<Case>{
           {"2024-06-01T13:00:00Z", 58min + 59s, 1},  // expire less 60 s
           {"2024-06-01T13:00:00Z", 59min, 2},
           {"not a time", 4min + 59s, 1},  // unreadable: five minutes
           {"not a time", 5min, 2},
       }) {
    FakeLAPI lapi;
    lapi.logins = {FakeLAPI::token("t", c.expire)};
    lapi.alerts = {Answer{200, "OK", "[]"}};
    // A clock for each case, since the case moves it forward between its two pushes.
    orm::ManualClock clock{kNow};
    Client cl(config(lapi.server.url()), logging::Logger(), clock);
    ASSERT_TRUE(ClientTestPeer::push(cl, Alert{.IP = "192.0.2.1"}));
    clock.set(kNow.add(c.later));
    ASSERT_TRUE(ClientTestPeer::push(cl, Alert{.IP = "192.0.2.1"}));
    EXPECT_EQ(lapi.loginCount, c.logins) << c.expire << " " << orm::formatDuration(c.later);
  }
}

TEST(CrowdSecPush, Failures) {
  // The blanks in front show that trimming comes before cutting: in the other order, two of the
  // 200 bytes kept would be blanks and only 198 would be "x".
  const std::string longBody = "  " + std::string(300, 'x') + "\n";
  struct Case {
    std::string name;
    std::vector<Answer> logins, alerts;
    std::string error;  // exact, or with a trailing '*' a prefix
    // Requests that reached the fake server, refused ones included. An alertCount of 0 shows that
    // push stopped at the login.
    size_t loginCount, alertCount;
  };
  // In the first case the single 401 answer repeats, so both attempts are refused. The cases that
  // fail at the login still carry an alert answer, which is not asked for. The body of a refused
  // login is quoted untrimmed, unlike that of a refused alert.
  for (const Case& c : std::vector<Case>{
           {"401 twice: one fresh login, then the authentication error",
            {FakeLAPI::token("t1"), FakeLAPI::token("t2")},
            {Answer{401, "Unauthorized", "{}"}},
            "lapi lehnt die authentifizierung ab (machine_id/password prüfen, ggf. `cscli "
            "machines validate`)",
            2,
            2},
           {"403 then accepted",
            {FakeLAPI::token("t1"), FakeLAPI::token("t2")},
            {Answer{403, "Forbidden", ""}, Answer{201, "Created", "[]"}},
            "",
            2,
            2},
           {"other status: the trimmed body, cut",
            {FakeLAPI::token("t1")},
            {Answer{500, "Internal Server Error", longBody}},
            "lapi antwortete 500: " + std::string(200, 'x') + "…",
            1,
            1},
           {"login refused",
            {Answer{403, "Forbidden", "  denied  "}},
            {Answer{201, "Created", "[]"}},
            "lapi-login antwortete 403:   denied  ",
            1,
            0},
           {"login answer unreadable",
            {Answer{200, "OK", "{"}},
            {Answer{201, "Created", "[]"}},
            "lapi-login: antwort unlesbar: *",
            1,
            0},
           {"login answer without token",
            {Answer{200, "OK", R"({"code":200,"expire":"2999-01-01T00:00:00Z"})"}},
            {Answer{201, "Created", "[]"}},
            "lapi-login: kein token in der antwort",
            1,
            0},
       }) {
    FakeLAPI lapi;
    lapi.logins = c.logins;
    lapi.alerts = c.alerts;
    Client cl(config(lapi.server.url()), logging::Logger(), kStoppedClock);
    auto st = ClientTestPeer::push(cl, Alert{.IP = "192.0.2.1"});
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else if (c.error.ends_with('*')) {
      ASSERT_FALSE(st) << c.name;
      // Compares without the "*"; what follows the prefix is the JSON parser's own wording.
      EXPECT_TRUE(st.error().text().starts_with(c.error.substr(0, c.error.size() - 1)))
          << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.error) << c.name;
    }
    EXPECT_EQ(lapi.loginCount, c.loginCount) << c.name;
    EXPECT_EQ(lapi.alertCount, c.alertCount) << c.name;
    // Two alerts mean that the first was refused, so the second must carry the token of the fresh
    // login and not the old one.
    if (c.alertCount == 2) {
      auto reqs = lapi.server.requests();
      EXPECT_EQ(reqs.back().header("authorization"), "Bearer t2") << c.name;
    }
  }
}

TEST(CrowdSecPush, UnreachableLAPI) {
  std::string url;
  {
    // Started only to obtain an address and stopped at the end of the block, so that the push
    // below finds no server there.
    HttpTestServer gone([](const Request&) { return Answer{}; });
    url = gone.url();
  }
  Client c(config(url), logging::Logger(), kStoppedClock);
  auto st = ClientTestPeer::push(c, Alert{.IP = "192.0.2.1"});
  ASSERT_FALSE(st);
  // The login is the first request, so the error names its path; the rest of the text depends on
  // the system and is not compared.
  EXPECT_TRUE(st.error().text().starts_with("lapi-login: Post \"" + url + "/v1/watchers/login\": "))
      << st.error().text();
}

TEST(CrowdSecReport, AFullQueueDropsWithAWarning) {
  std::ostringstream out;
  // Start is not called, so nothing empties the queue and its size is exact.
  Client c(config("http://127.0.0.1:1"), logging::Logger(out, logging::Level::Info));
  // Without an address the report is neither queued nor logged.
  c.Report("", "ignored", {}, 1, 1);
  EXPECT_EQ(ClientTestPeer::queued(c), 0u);
  // The last number of the address stays between 0 and 249. Reports 250 to 255 repeat the first
  // six addresses and still take up places, as the queue does not merge duplicates.
  for (size_t i = 0; i < Client::kQueueSize; ++i)
    c.Report("192.0.2." + std::to_string(i % 250), "r", {}, 100, 2);
  EXPECT_EQ(ClientTestPeer::queued(c), Client::kQueueSize);
  EXPECT_EQ(out.str(), "");
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  // The report that no longer fits. LC_ALL is set around it so that the warning comes out in
  // German, and removed again for the tests that expect English.
  c.Report("203.0.113.5", "r", {}, 100, 2);
  ::unsetenv("LC_ALL");
  EXPECT_EQ(ClientTestPeer::queued(c), Client::kQueueSize);
  EXPECT_THAT(
      out.str(),
      HasSubstr(R"(level=WARN msg="crowdsec: queue voll, meldung verworfen" ip=203.0.113.5)"));
}

// Waits for the sender task; bounded so that a lost alert fails instead of hanging.
template <class Pred>
bool eventually(Pred pred) {
  // 500 rounds of 20 ms make about ten seconds, with one last try after the final sleep.
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

TEST(CrowdSecSender, PushesInOrderAndStopsWithTheContext) {
  FakeLAPI lapi;
  lapi.logins = {FakeLAPI::token("t")};
  // The first alert fails with 500, which is no refusal of the token, so the second alert uses it
  // again without another login.
  lapi.alerts = {Answer{500, "Internal Server Error", "boom"}, Answer{201, "Created", "[]"}};
  ::testsupport::SharedOutput buffer;
  // The stream and its buffer are declared outside the client's block because the sender writes to
  // them until the destructor has joined it.
  std::ostream out(&buffer);
  auto [ctx, stop] = orm::Context::Background().withCancel();
  {
    Client c(config(lapi.server.url()), logging::Logger(out, logging::Level::Info));
    // Both reports are queued before the sender starts, so their order does not depend on timing.
    c.Report("192.0.2.1", "first", {}, 100, 2);
    c.Report("192.0.2.2", "second", {"honeypot x2"}, 100, 2);
    c.Start(ctx);
    // The second answer is read before the stop, or the stop would cut that read short.
    ASSERT_TRUE(eventually(
        [&] { return buffer.text().find("crowdsec: ip reported to lapi") != std::string::npos; }));
    stop->request_stop();
    // Once the context has ended, nothing more is sent.
    c.Report("192.0.2.3", "late", {}, 100, 2);
  }  // the destructor joins the stopped task
  auto reqs = lapi.server.requests();
  // One login and the two alerts; the late report is not among them.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_THAT(reqs[1].body, HasSubstr(R"("message":"first")"));
  EXPECT_THAT(reqs[2].body, HasSubstr(R"("message":"second")"));
  // A failed alert is not retried.
  EXPECT_EQ(lapi.alertCount, 2u);
  const std::string log = buffer.text();
  EXPECT_THAT(
      log,
      HasSubstr(
          R"(level=WARN msg="crowdsec: report failed" reason=first error="lapi antwortete 500: boom")"));
  EXPECT_THAT(
      log,
      HasSubstr(
          R"(level=INFO msg="crowdsec: ip reported to lapi" ip=192.0.2.2 duration=4h0m0s score=100 signals="[honeypot x2]")"));
}

// Against the real Local API of scripts/with-crowdsec.sh.
TEST(CrowdSecLAPI, AlertBecomesABanDecision) {
  auto lapi = testsupport::lapiFromEnv();
  if (!lapi) {
    if (testsupport::lapiRequired()) FAIL() << "CI=true but no CrowdSec Local API is set up";
    GTEST_SKIP() << "PELORIN_TEST_CROWDSEC_URL is not set";
  }
  // The added "/" must be trimmed off again by New, or the paths would begin with "//". The empty
  // settings take their defaults, which the checks below expect.
  auto c = New(logging::Logger(), lapi->url + "/", lapi->machine, lapi->password, "", "", "", 90min,
               false);
  ASSERT_TRUE(c) << c.error().text();
  const Alert a{.IP = "198.51.100.77",
                .Reason = "test",
                .Signals = {"honeypot x2"},
                .Score = 100,
                .Events = 2};
  auto pushed = ClientTestPeer::push(**c, a);
  ASSERT_TRUE(pushed) << pushed.error().text();
  // The token is cached: a second alert needs no login.
  ASSERT_TRUE(ClientTestPeer::push(**c, Alert{.IP = "198.51.100.78"}));

  auto got = testsupport::decisions(*lapi);
  ASSERT_TRUE(got) << got.error().text();
  int found = 0;
  for (const auto& d : *got) {
    // The list covers everything the Local API holds, including the decision for the second
    // address pushed above.
    if (d.value != "198.51.100.77") continue;
    ++found;
    EXPECT_EQ(d.type, "ban");
    EXPECT_EQ(d.scenario, "vantrel/pelorin");
    EXPECT_EQ(d.origin, "crowdsec");
    EXPECT_LE(d.remaining, 90min);
    // Five minutes of room for the time between push and listing. A duration that cannot be read
    // comes back as zero and fails here.
    EXPECT_GT(d.remaining, 85min);
  }
  EXPECT_EQ(found, 1);
}

}  // namespace
}  // namespace crowdsec
