/*
 * Drives the gateway service end to end against a real database: a helper builds a valid post, the
 * test bends one part of it, and the outcome is read back from five places, namely the returned
 * status, the event-sourced submissions, the queued mails, the log text and the signals sent to a
 * recording threat reporter. The fixture shares one manual clock between service, limiter and
 * tracker, so windows and token ages move only when a test moves them. Reading submissions or the
 * log consumes them, while mails stay until a test deletes them, so loops clear the mails between
 * cases. The plain tests at the end pin the address hash, the mail body and the JSON decoding
 * without storage.
 */
#include "internal/services/gateway_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/crowdsec/crowdsec.h"
#include "internal/crowdsec/lapi_testing.h"
#include "internal/pipeline/pow.h"
#include "internal/pipeline/spam.h"
#include "internal/pipeline/token.h"
#include "internal/reputation/gzip_testing.h"
#include "internal/storage/repositories/repository_testing.h"
#include "internal/testsupport/http_testing.h"
#include "orm/crud/query.h"
#include "orm/es/aggregate.h"

namespace services {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const orm::Time kNow = orm::Time::fromUnix(1717408800);  // 2024-06-03T10:00:00Z

// Sets a locale variable until destroyed.
class Locale {
 public:
  // The old value is copied into a string before the variable is overwritten, since the pointer
  // from getenv may not survive setenv. Only the environment changes, for the whole process;
  // setlocale is not called.
  explicit Locale(const char* value) {
    if (const char* old = std::getenv("LC_ALL")) previous_ = old;
    ::setenv("LC_ALL", value, 1);
  }
  // A variable that was not set before is removed again rather than left empty. Nested objects
  // unwind in reverse, so a German locale inside a test falls back to the fixture's C.UTF-8.
  ~Locale() {
    if (previous_)
      ::setenv("LC_ALL", previous_->c_str(), 1);
    else
      ::unsetenv("LC_ALL");
  }

 private:
  std::optional<std::string> previous_;
};

// One recorded call with its own copies of the strings, because the views handed to Report need
// not outlive the call.
struct ThreatReport {
  std::string ip, reason;
  std::vector<std::string> signals;
  int score = 0, events = 0;
};

// Stands in for the real reporter and keeps every report in order of arrival. The lock is needed
// because a test may submit from several threads at once.
class RecordingReporter : public pipeline::ThreatReporter {
 public:
  void Report(std::string_view ip, std::string_view reason, const std::vector<std::string>& signals,
              int score, int events) override {
    std::lock_guard lock(mu_);
    reports_.push_back({std::string(ip), std::string(reason), signals, score, events});
  }
  std::vector<ThreatReport> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // The signal names reported for the address: with threshold 1 and no cool-down every
  // weighted signal is reported, so the newest report lists them all.
  std::vector<std::string> signalsOf(const std::string& ip) {
    // Goes through reports(), which takes the lock itself and returns a copy; locking here as well
    // would deadlock, as the mutex is not recursive. An address without any report gives an empty
    // list, which tests use to show that nothing was signalled.
    std::vector<std::string> last;
    for (const auto& r : reports())
      if (r.ip == ip) last = r.signals;
    return last;
  }

 private:
  std::mutex mu_;
  std::vector<ThreatReport> reports_;
};

// A verifier with one fixed answer, which may also be an error, that remembers each payload it was
// asked about. Pruefen is const in the interface, hence the mutable list and lock.
class FakePruefer : public altcha::Pruefer {
 public:
  explicit FakePruefer(orm::Result<bool> result) : result_(std::move(result)) {}
  orm::Result<bool> Pruefen(const orm::Context&, std::string_view payload) const override {
    std::lock_guard lock(mu_);
    payloads_.emplace_back(payload);
    return result_;
  }
  std::vector<std::string> payloads() const {
    std::lock_guard lock(mu_);
    return payloads_;
  }

 private:
  orm::Result<bool> result_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> payloads_;
};

// The usual form content. The two keys starting with "_gw_" steer the gateway: they end up as form
// ID and reply address and are absent from the stored fields, so only name and message count as
// content.
const std::map<std::string, std::string> kContact = {
    {"_gw_form", "kontakt"},
    {"_gw_reply", "erika@example.org"},
    {"name", "Erika Mustermann"},
    {"message", "Guten Tag,\nich hätte eine Frage zu Ihrem Angebot."}};

// Builds a complete service around the test database and holds the helpers for making tenants,
// tokens and posts and for reading back the results. It is run once per storage backend through
// the parameterised base class.
class GatewayServiceTest : public repositories::testsupport::RepositoryTest {
 protected:
  // 198.18.0.0/24 lies in country RU for the reputation tables of these tests.
  static constexpr std::string_view kRussianIP = "198.18.0.7";

  void SetUp() override {
    RepositoryTest::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so it has to be checked
    // here before the database is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    // Log messages follow the locale: under de_DE the text "submit rejected" becomes "submit
    // abgelehnt". Fixing it here lets the tests compare the English wording on any machine.
    locale_.emplace("C.UTF-8");
    limiter = std::make_shared<pipeline::RateLimiter>(clock);
    // One range as the table source serves it: first and last address, network number, country and
    // name, separated by tabs and gzipped. It is what makes kRussianIP resolve to RU.
    tables.set("/ip2asn.tsv.gz",
               {200, "OK",
                reputation::testsupport::gzip("198.18.0.0\t198.18.0.255\t64500\tRU\tEXAMPLE\n")});
    tables.set("/tor", {200, "OK", "203.0.113.254\n"});
    rep = reputation::New(reputation::Sources{tables.url("/ip2asn.tsv.gz"), tables.url("/tor")});
    // The tables are fetched from the local server before any post, so the country and address
    // checks work on known data.
    ASSERT_TRUE(rep->Refresh(bg()));
    // No salt is passed, so the default one applies; tests compare hashes through gw->HashIP
    // rather than with fixed text. The debug level lets every line through to the buffer.
    gw = std::make_unique<GatewayService>(
        db(), repositories::TenantRepository(db()), repositories::NonceRepository(db()),
        repositories::OutboundRepository(db()), repositories::BlocklistRepository(db()), rep,
        limiter, logging::Logger(log, logging::Level::Debug));
    gw->SetClock(clock);
    // Threshold 1 without cool-down: every weighted signal becomes a report.
    tracker = std::make_shared<pipeline::ThreatTracker>(10min, 1, 0s, clock);
    reporter = std::make_shared<RecordingReporter>();
    gw->SetThreatDetection(tracker, reporter);
    // Watching begins before the first post, so that submissions() sees each one a test causes.
    watcher = orm::Watch<domain::Submission>(db(), 10000);
    site = makeTenant("a");
  }

  void TearDown() override {
    // The watcher is still null when SetUp stopped early on a skip or failure.
    if (watcher) orm::Unwatch(db(), watcher);
    // The service holds a pointer to the database, so it has to go before the base class tears
    // that down. Its end may also write a last summary line, for which the log must still exist.
    gw.reset();
    locale_.reset();
    RepositoryTest::TearDown();
  }

  // Creates a tenant in both places that need it: the gateway's own table and the ORM's tenant
  // registry. With only the first, the site is found but its tenant-bound writes fail, which is
  // the state StorageFailures builds by hand. The adjust callback runs before either write, so its
  // changes are stored.
  domain::Tenant makeTenant(const std::string& name,
                            const std::function<void(domain::Tenant&)>& adjust = {}) {
    // Two origins are allowed on purpose: posts use the first, and the second serves to show that
    // a token belongs to one origin and not to the whole list.
    domain::Tenant t{
        .Name = name,
        .OrmTenantID = orm::NewID(),
        .SiteKey = "site-" + name,
        .SigningSecret = "secret-" + name,
        .Recipient = "inbox@" + name + ".example",
        .Origins = {"https://" + name + ".example", "https://www." + name + ".example"},
        .ConfirmBody = "Danke, wir melden uns.",
        .Active = true};
    if (adjust) adjust(t);
    auto st = repositories::TenantRepository(db()).Create(bg(), t);
    EXPECT_TRUE(st) << st.error().text();
    auto reg = db().tenants().Create(bg(), orm::TenantRecord{.ID = t.OrmTenantID, .Name = name});
    EXPECT_TRUE(reg) << reg.error().text();
    return t;
  }

  // A token as Challenge makes it, issued at `issued`.
  static std::string token(const domain::Tenant& t, const std::string& origin, orm::Time issued,
                           const std::string& site = "") {
    // An empty site means the tenant's own key. Another value gives a token that names a foreign
    // site yet carries this tenant's valid signature, so the refusal must come from comparing the
    // site and not from the signature.
    return pipeline::NewChallenge(site.empty() ? t.SiteKey : site, origin,
                                  static_cast<int>(t.PowDifficulty), issued)
        .Sign(t.SigningSecret);
  }

  // Tries "0", "1", "2" and so on until the real check accepts one. There is no upper bound, so a
  // tenant with a high difficulty would make post() very slow; the hardest one solved here has 12.
  static std::string solve(const std::string& tok, int difficulty) {
    for (int i = 0;; ++i)
      if (pipeline::VerifyPow(tok, std::to_string(i), difficulty)) return std::to_string(i);
  }

  // A valid post to t from its first origin, issued a minute ago.
  SubmitInput post(const domain::Tenant& t, std::string ip = "192.0.2.10",
                   std::map<std::string, std::string> fields = kContact) {
    // One minute of age lies between the two limits a token has: older than the longest minimum
    // fill time used here (30 s) and well under its life of 600 s. Honeypot and altcha stay empty.
    SubmitInput in{.SiteKey = t.SiteKey,
                   .Challenge = token(t, t.Origins[0], clock.now().add(-1min)),
                   .Fields = std::move(fields),
                   .Origin = t.Origins[0],
                   .IP = std::move(ip)};
    // The solution belongs to this exact token text. A test that replaces Challenge afterwards
    // keeps a solution for the old token, which works only for tenants that ask for no proof of
    // work.
    in.PowSolution = solve(in.Challenge, static_cast<int>(t.PowDifficulty));
    return in;
  }

  // The submissions appended since the last call, folded.
  std::vector<std::unique_ptr<domain::Submission>> submissions(const domain::Tenant& t) {
    // Several events of one submission carry the same Subject, so each ID is kept once, in order
    // of first appearance. The watcher covers all tenants: a call empties it completely, even of
    // events that belong to a tenant other than t, and a later call for that tenant would not find
    // them.
    std::vector<std::string> ids;
    while (auto ev = watcher->poll())
      if (std::find(ids.begin(), ids.end(), ev->Subject) == ids.end()) ids.push_back(ev->Subject);
    std::vector<std::unique_ptr<domain::Submission>> out;
    for (const auto& text : ids) {
      auto id = orm::ParseID(text);
      EXPECT_TRUE(id);
      // Submissions belong to the ORM tenant, so the load needs a context bound to it.
      auto sub = orm::Load<domain::Submission>(orm::WithTenant(bg(), t.OrmTenantID), db(), *id);
      EXPECT_TRUE(sub) << sub.error().text();
      if (sub) out.push_back(std::move(*sub));
    }
    return out;
  }

  std::vector<domain::OutboundMail> mails() {
    auto all = orm::Query<domain::OutboundMail>(db(), bg()).All();
    EXPECT_TRUE(all) << all.error().text();
    std::vector<domain::OutboundMail> v = all ? *all : std::vector<domain::OutboundMail>{};
    // Notifications come before confirmations, and the stable sort keeps the query's order within
    // each group. After one post with confirmation, index 0 is the notification and index 1 the
    // confirmation.
    std::stable_sort(v.begin(), v.end(),
                     [](const auto& a, const auto& b) { return a.Confirmation < b.Confirmation; });
    return v;
  }

  // The log written since the last call.
  std::string takeLog() {
    // Reading empties the buffer, so a test that checks several things in the same lines has to
    // keep the returned string.
    std::string s = log.str();
    log.str("");
    return s;
  }

  // Builds the expected refusal line. The logger puts quotes around a value with a space, so
  // "challenge ungueltig" is quoted while rate-limit and replay stand bare.
  static std::string rejected(std::string_view site, std::string_view reason) {
    std::string r(reason);
    if (r.find(' ') != std::string::npos) r = "\"" + r + "\"";
    return fmt::format(R"(level=INFO msg="submit rejected" site={} reason={})", site, r);
  }

  // The clock, the log and the table server are declared before the service and so are destroyed
  // after it. The service keeps only a pointer to the clock, which must therefore live longer.
  orm::ManualClock clock{kNow};
  std::ostringstream log;
  ::testsupport::HttpTestServer tables;
  std::shared_ptr<pipeline::RateLimiter> limiter;
  std::shared_ptr<reputation::Service> rep;
  std::unique_ptr<GatewayService> gw;
  std::shared_ptr<pipeline::ThreatTracker> tracker;
  std::shared_ptr<RecordingReporter> reporter;
  std::shared_ptr<orm::Watcher> watcher;
  domain::Tenant site;

 private:
  // Optional, so that the change starts in SetUp after the skip check and ends at a fixed point in
  // TearDown.
  std::optional<Locale> locale_;
};

TEST_P(GatewayServiceTest, AcceptsAndQueuesTheMails) {
  // A difficulty above zero makes this the accepted path with a real proof of work, and the
  // confirmation gives the second mail.
  domain::Tenant t = makeTenant("b", [](domain::Tenant& t) {
    t.ConfirmEnabled = true;
    t.PowDifficulty = 8;
  });
  ASSERT_TRUE(gw->Submit(bg(), post(t, "192.0.2.44")));

  auto subs = submissions(t);
  ASSERT_EQ(subs.size(), 1u);
  const domain::Submission& s = *subs[0];
  EXPECT_EQ(s.Status, "received");
  EXPECT_EQ(s.ReceivedAt, kNow);
  EXPECT_EQ(s.Origin, "https://b.example");
  EXPECT_EQ(s.IPHash, gw->HashIP("192.0.2.44"));
  EXPECT_EQ(s.FormID, "kontakt");
  EXPECT_EQ(s.ReplyTo, "erika@example.org");
  // What must be left of the form once the steering keys are taken out. The spam score is computed
  // over this reduced map, not over the posted one.
  const std::map<std::string, std::string> content = {{"message", kContact.at("message")},
                                                      {"name", kContact.at("name")}};
  EXPECT_EQ(s.Fields, content);
  EXPECT_EQ(s.Score, pipeline::ScoreFields(content).Score);
  // An accepted submission stands at version 2 once all its events are folded.
  EXPECT_EQ(s.Version(), 2);

  auto m = mails();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].TenantID, t.ID);
  EXPECT_EQ(m[0].SubmissionID, s.AggregateID());
  EXPECT_EQ(m[0].Recipient, "inbox@b.example");
  EXPECT_EQ(m[0].ReplyTo, "erika@example.org");
  EXPECT_EQ(m[0].Subject, "Neue Formular-Nachricht — b (kontakt)");
  EXPECT_EQ(m[0].Body, GatewayService::RenderBody("https://b.example", "kontakt", content,
                                                  "erika@example.org"));
  EXPECT_FALSE(m[0].Confirmation);
  EXPECT_EQ(m[0].Status, "pending");
  EXPECT_TRUE(m[1].Confirmation);
  EXPECT_EQ(m[1].SubmissionID, s.AggregateID());
  EXPECT_EQ(m[1].Recipient, "erika@example.org");
  // The confirmation swaps the roles: it goes to the visitor, and an answer to it reaches the
  // tenant's inbox.
  EXPECT_EQ(m[1].ReplyTo, "inbox@b.example");
  EXPECT_EQ(m[1].Subject, "Ihre Nachricht an b ist angekommen");
  EXPECT_EQ(m[1].Body, "Danke, wir melden uns.");

  EXPECT_THAT(
      takeLog(),
      HasSubstr(fmt::format(R"(level=INFO msg="submission accepted" tenant=b score={})", s.Score)));
  // With a threshold of 1 even a single weighted signal would show up here, so an accepted post
  // raised none.
  EXPECT_TRUE(reporter->reports().empty());
}

TEST_P(GatewayServiceTest, NotificationWithoutFormIDAndReplyAddress) {
  // Without the steering keys the subject loses its bracketed form ID and the body its form and
  // reply lines. The fixture's tenant asks for no confirmation, so one mail is all there is.
  ASSERT_TRUE(gw->Submit(bg(), post(site, "192.0.2.10", {{"message", "Hallo"}})));
  auto m = mails();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].Subject, "Neue Formular-Nachricht — a");
  EXPECT_EQ(m[0].ReplyTo, "");
  EXPECT_EQ(m[0].Body,
            "Neue Nachricht über das Vantrel Pelorin\n"
            "========================================\n"
            "\n"
            "Seite:     https://a.example\n"
            "\n"
            "message:\n"
            "Hallo\n"
            "\n");
}

// Any visible text in the hidden field counts as a hit, while white space alone does not,
// including the non-breaking and em spaces of the last case. A hit looks like success to the
// sender but leaves a blocked submission without content and queues no mail.
TEST_P(GatewayServiceTest, Honeypot) {
  struct Case {
    std::string value;
    bool hit;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{{"x", true},
                                         {" http://spam.example ", true},
                                         {"", false},
                                         {" \t\n", false},
                                         {"\u00a0\u2003", false}}) {
    // A fresh address per case keeps the signals of one case out of the next and stays clear of
    // the limit per address.
    const std::string ip = "192.0.2." + std::to_string(100 + n++);
    SubmitInput in = post(site, ip);
    in.Honeypot = c.value;
    auto st = gw->Submit(bg(), in);
    ASSERT_TRUE(st) << st.error().text();  // a hit is answered as a success
    auto subs = submissions(site);
    ASSERT_EQ(subs.size(), 1u) << c.value;
    auto m = mails();
    if (c.hit) {
      EXPECT_EQ(subs[0]->Status, "blocked");
      EXPECT_EQ(subs[0]->Reason, "honeypot");
      EXPECT_EQ(subs[0]->IPHash, gw->HashIP(ip));
      EXPECT_EQ(subs[0]->Origin, "https://a.example");
      // The record of a hit keeps only origin, address hash and reason; the posted fields and the
      // form ID are dropped.
      EXPECT_TRUE(subs[0]->Fields.empty());
      EXPECT_EQ(subs[0]->FormID, "");
      EXPECT_TRUE(m.empty());
      EXPECT_EQ(reporter->signalsOf(ip), std::vector<std::string>{"honeypot"});
      EXPECT_THAT(takeLog(), Not(HasSubstr("submit rejected")));
    } else {
      EXPECT_EQ(subs[0]->Status, "received") << "'" << c.value << "'";
      EXPECT_EQ(m.size(), 1u);
      EXPECT_TRUE(reporter->signalsOf(ip).empty());
    }
    // mails() returns everything queued so far, so the rows of this case must go before the next
    // one counts its own.
    ASSERT_TRUE(orm::Query<domain::OutboundMail>(db(), bg()).Delete());
    takeLog();
  }
}

// Each post here fails two checks at once, and the recorded reason shows which of them ran first.
// The order proven is token, fill time, honeypot, reputation.
TEST_P(GatewayServiceTest, TheOrderOfTheChecks) {
  rep->SetBlocklist({"192.0.2.66"}, {}, {}, {});
  domain::Tenant slow = makeTenant("slow", [](domain::Tenant& t) { t.MinFillSeconds = 5; });

  // The honeypot comes before reputation: recorded as a honeypot hit.
  SubmitInput blocked = post(site, "192.0.2.66");
  blocked.Honeypot = "x";
  ASSERT_TRUE(gw->Submit(bg(), blocked));
  auto subs = submissions(site);
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0]->Reason, "honeypot");

  // Token and fill time come before the honeypot: refused, and nothing recorded.
  SubmitInput forged = post(site, "192.0.2.67");
  // One more character is enough to make the token invalid.
  forged.Challenge += "x";
  forged.Honeypot = "x";
  EXPECT_TRUE(orm::is(gw->Submit(bg(), forged).error(), ErrRejected));
  EXPECT_THAT(takeLog(), HasSubstr(rejected("site-a", "challenge ungueltig")));

  SubmitInput hasty = post(slow, "192.0.2.68");
  // Four seconds of age against a minimum of five. The age is taken from the issue time in the
  // signed token, so the form cannot claim a longer one.
  hasty.Challenge = token(slow, slow.Origins[0], clock.now().add(-4s));
  hasty.Honeypot = "x";
  EXPECT_TRUE(orm::is(gw->Submit(bg(), hasty).error(), ErrRejected));
  EXPECT_THAT(takeLog(), HasSubstr(rejected("site-slow", "zu schnell ausgefuellt")));
  // This first call already empties the watcher for all tenants; an event of either site would
  // make it return something or fail to load.
  EXPECT_TRUE(submissions(site).empty());
  EXPECT_TRUE(submissions(slow).empty());
  EXPECT_EQ(reporter->signalsOf("192.0.2.68"), std::vector<std::string>{"zu schnell ausgefuellt"});

  // Five seconds are enough.
  hasty.Challenge = token(slow, slow.Origins[0], clock.now().add(-5s));
  hasty.Honeypot = "";
  EXPECT_TRUE(gw->Submit(bg(), hasty));
}

// An unknown key, an inactive tenant and a foreign origin all give the sender the same error and
// the tracker the same signal. Only the log tells them apart: once the tenant is known, a wrong
// origin gets a warning that names it.
TEST_P(GatewayServiceTest, UnknownSitesAndOrigins) {
  domain::Tenant off = makeTenant("off", [](domain::Tenant& t) { t.Active = false; });
  struct Case {
    std::string name;
    std::function<void(SubmitInput&)> change;
    bool originLine;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{
           {"no site key", [](SubmitInput& in) { in.SiteKey = ""; }, false},
           {"unknown site key", [](SubmitInput& in) { in.SiteKey = "nobody"; }, false},
           {"inactive tenant", [&](SubmitInput& in) { in.SiteKey = off.SiteKey; }, false},
           {"foreign origin", [](SubmitInput& in) { in.Origin = "https://evil.example"; }, true},
           {"no origin", [](SubmitInput& in) { in.Origin = ""; }, true},
       }) {
    const std::string ip = "192.0.2." + std::to_string(150 + n++);
    SubmitInput in = post(site, ip);
    c.change(in);
    auto st = gw->Submit(bg(), in);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(orm::is(st.error(), ErrRejected)) << c.name;
    const std::string logged = takeLog();
    // These refusals do not go through the usual refusal line, so a guessed key never shows up
    // there.
    EXPECT_THAT(logged, Not(HasSubstr("submit rejected"))) << c.name;
    if (c.originLine) {
      EXPECT_THAT(logged,
                  HasSubstr(fmt::format(R"(level=WARN msg="origin rejected" tenant=a origin={})",
                                        in.Origin.empty() ? "\"\"" : in.Origin)))
          << c.name;
    } else {
      EXPECT_THAT(logged, Not(HasSubstr("origin rejected"))) << c.name;
    }
    EXPECT_EQ(reporter->signalsOf(ip), std::vector<std::string>{"site-key/origin unbekannt"})
        << c.name;
  }
  EXPECT_TRUE(submissions(site).empty());
}

// A text that cannot be a site key is refused like an unknown site before any limiter, lookup or
// log line sees it: NUL and invalid UTF-8 never reach the database driver (PostgreSQL would fail
// on them), and a huge key takes no memory.
TEST_P(GatewayServiceTest, ImplausibleSiteKeysAreRefusedBeforeTheyCostAnything) {
  struct Case {
    std::string name, key;
  };
  int n = 0;
  // The explicit length 8 keeps the NUL and the "b" behind it. Without it the text would end at
  // the NUL and be "site-a", the valid key of the fixture's tenant.
  for (const Case& c : std::vector<Case>{
           {"NUL", std::string("site-a\0b", 8)},
           {"invalid UTF-8", "site-\xff"},
           {"one MiB", std::string(1 << 20, 'k')},
           {"one byte too long", std::string(kMaxSiteKeyBytes + 1, 'k')},
           {"blank inside", "site a"},
           {"dot", "site.a"},
       }) {
    const std::string ip = "192.0.2." + std::to_string(200 + n++);
    // Taken before the calls so that an unchanged size afterwards proves that neither Challenge
    // nor Submit opened a counting window for address, site or the whole service.
    const size_t windows = limiter->size();
    auto ch = gw->Challenge(bg(), c.key, "https://a.example", ip);
    ASSERT_FALSE(ch) << c.name;
    EXPECT_TRUE(orm::is(ch.error(), ErrRejected)) << c.name << ": " << ch.error().text();
    SubmitInput in = post(site, ip);
    in.SiteKey = c.key;
    auto st = gw->Submit(bg(), in);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(orm::is(st.error(), ErrRejected)) << c.name << ": " << st.error().text();
    EXPECT_EQ(limiter->size(), windows) << c.name;
    // Only the threat tracker's detections (threshold 1 here) are logged, without the key.
    const std::string logged = takeLog();
    EXPECT_THAT(logged, Not(HasSubstr("rejected"))) << c.name;
    EXPECT_THAT(logged, Not(HasSubstr("site="))) << c.name;
    // Both entry points refuse the key and both signal it, hence two hits for one address.
    EXPECT_EQ(reporter->signalsOf(ip), std::vector<std::string>{"site-key/origin unbekannt x2"})
        << c.name;
  }
  // The longest plausible key is looked up (and unknown here).
  auto longest =
      gw->Challenge(bg(), std::string(kMaxSiteKeyBytes, 'k'), "https://a.example", "192.0.2.250");
  ASSERT_FALSE(longest);
  EXPECT_TRUE(orm::is(longest.error(), ErrRejected));
}

// A flood of one refusal costs a bounded number of lines and one summary with the count; other
// reasons are still logged meanwhile.
TEST_P(GatewayServiceTest, AFloodOfAlikeRefusalsCostsABoundedNumberOfLines) {
  // Uses up the global window directly instead of sending 600 posts. It works because the key, the
  // limit and the period are the ones the service itself counts with.
  for (int i = 0; i < 600; ++i) limiter->Allow("global", 600, 60s);
  constexpr int kFlood = 500;
  // The clock stands still, so all 500 refusals fall into one logging interval: 20 are written in
  // full and the other 480 only counted.
  for (int i = 0; i < kFlood; ++i)
    ASSERT_TRUE(orm::is(gw->Submit(bg(), post(site, "192.0.2.9")).error(), ErrRejected));
  clock.advance(60s);  // the global window is over
  SubmitInput forged = post(site, "192.0.2.8");
  forged.Challenge += "x";
  EXPECT_TRUE(orm::is(gw->Submit(bg(), forged).error(), ErrRejected));
  gw.reset();  // the pending count goes out when the service ends

  const std::string logged = takeLog();
  // Counts how often a text occurs in the captured log.
  auto count = [&](const std::string& text) {
    size_t k = 0;
    for (size_t at = logged.find(text); at != std::string::npos; at = logged.find(text, at + 1))
      ++k;
    return k;
  };
  EXPECT_EQ(count(rejected("site-a", "rate-limit")),
            static_cast<size_t>(GatewayService::kRefusalLogBurst));
  EXPECT_EQ(count(rejected("site-a", "challenge ungueltig")), 1u);
  EXPECT_THAT(logged,
              HasSubstr(fmt::format(
                  R"(level=INFO msg="similar messages summarised" message="submit rejected" )"
                  R"(key=rate-limit suppressed={} interval=10s)",
                  kFlood - GatewayService::kRefusalLogBurst)));
}

// One row per refusal, each bending a valid post in a single point. Every refusal returns the same
// ErrRejected and queues no mail; log line, signal and recorded submission tell which check was
// responsible. Token, proof-of-work and field errors leave no submission, whereas address and
// country refusals are recorded as blocked.
TEST_P(GatewayServiceTest, Refusals) {
  domain::Tenant b = makeTenant("b");
  domain::Tenant hard = makeTenant("hard", [](domain::Tenant& t) { t.PowDifficulty = 12; });
  domain::Tenant geo = makeTenant("geo", [](domain::Tenant& t) {
    t.GeoMode = "deny";
    t.GeoCountries = std::vector<std::string>{"RU"};
  });
  rep->SetBlocklist({}, {"192.0.2.128/28"}, {}, {});
  // A leading star loosens a comparison: in logged it means that only the start of the reason is
  // compared, in blocked that any reason will do. An empty logged text skips the log check, and an
  // empty blocked text demands that nothing was recorded.
  struct Case {
    std::string name;
    const domain::Tenant* tenant;
    std::function<void(SubmitInput&)> change;
    std::string logged;   // the reason of the log line
    std::string signal;   // the threat signal
    std::string blocked;  // the reason of the recorded submission, or none
  };
  std::vector<Case> cases = {
      {"token of another site", &site,
       [&](SubmitInput& in) {
         // The signature is right but the token names another site, so only the comparison of the
         // site can refuse it.
         in.Challenge = token(site, site.Origins[0], clock.now().add(-1min), b.SiteKey);
       },
       "challenge ungueltig", "challenge ungueltig", ""},
      {"token signed by another site", &site,
       [&](SubmitInput& in) {
         // The reverse case: the content fits the post, but the signature was made with the other
         // tenant's secret.
         in.Challenge =
             pipeline::NewChallenge(site.SiteKey, site.Origins[0], 0, clock.now().add(-1min))
                 .Sign(b.SigningSecret);
       },
       "challenge ungueltig", "challenge ungueltig", ""},
      {"token of another allowed origin", &site,
       [&](SubmitInput& in) {
         // The tenant allows this origin too, yet the post arrives from the first one, and a token
         // is good only for the origin it was issued to.
         in.Challenge = token(site, site.Origins[1], clock.now().add(-1min));
       },
       "challenge ungueltig", "challenge ungueltig", ""},
      {"expired token", &site,
       [&](SubmitInput& in) {
         // One second past the token's life of 600 seconds.
         in.Challenge = token(site, site.Origins[0], clock.now().add(-601s));
       },
       "challenge ungueltig", "challenge ungueltig", ""},
      {"no token", &site, [](SubmitInput& in) { in.Challenge = ""; }, "challenge ungueltig",
       "challenge ungueltig", ""},
      {"blocked address range", &site, [](SubmitInput& in) { in.IP = "192.0.2.130"; },
       "ip-bereich auf blockliste (192.0.2.128/28)", "reputation",
       "ip-bereich auf blockliste (192.0.2.128/28)"},
      {"address that does not parse", &site, [](SubmitInput& in) { in.IP = "not-an-ip"; }, "",
       "reputation", "*"},
      {"denied country", &geo, [](SubmitInput& in) { in.IP = std::string(kRussianIP); },
       "herkunftsland RU gesperrt (modus deny)", "herkunftsland gesperrt",
       "herkunftsland RU gesperrt (modus deny)"},
      {"wrong proof of work", &hard, [](SubmitInput& in) { in.PowSolution += "0"; },
       "pow ungueltig", "pow ungueltig", ""},
      {"no proof of work", &hard, [](SubmitInput& in) { in.PowSolution = ""; }, "pow ungueltig",
       "pow ungueltig", ""},
      {"too many fields", &site,
       [](SubmitInput& in) {
         for (int i = 0; i < 40; ++i) in.Fields["f" + std::to_string(i)] = "v";
       },
       "*eingabe abgelehnt: ", "eingabe-haertung", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string ip = "198.51.100." + std::to_string(10 + n++);
    SubmitInput in = post(*c.tenant, ip);
    c.change(in);
    auto st = gw->Submit(bg(), in);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(orm::is(st.error(), ErrRejected)) << c.name;
    const std::string logged = takeLog();
    if (c.logged.starts_with('*')) {
      EXPECT_THAT(logged, HasSubstr(fmt::format(R"(msg="submit rejected" site={} reason="{})",
                                                c.tenant->SiteKey, c.logged.substr(1))))
          << c.name;
    } else if (!c.logged.empty()) {
      EXPECT_THAT(logged, HasSubstr(rejected(c.tenant->SiteKey, c.logged))) << c.name;
    }
    // A signal seen once is reported by its bare name; from the second on a count such as "x2"
    // follows. The address is read from the post, since some rows replace it.
    EXPECT_EQ(reporter->signalsOf(in.IP), std::vector<std::string>{c.signal}) << c.name;
    auto subs = submissions(*c.tenant);
    if (c.blocked.empty()) {
      EXPECT_TRUE(subs.empty()) << c.name;
    } else {
      ASSERT_EQ(subs.size(), 1u) << c.name;
      EXPECT_EQ(subs[0]->Status, "blocked") << c.name;
      if (c.blocked != "*") {
        EXPECT_EQ(subs[0]->Reason, c.blocked) << c.name;
      }
      EXPECT_EQ(subs[0]->IPHash, gw->HashIP(in.IP)) << c.name;
    }
    EXPECT_TRUE(mails().empty()) << c.name;
  }

  // The same country passes a tenant without country screening, and an allow list with it.
  ASSERT_TRUE(gw->Submit(bg(), post(site, std::string(kRussianIP))));
  // A list may name a region as well as a single country, and RU is covered by this one.
  domain::Tenant allow = makeTenant("allow", [](domain::Tenant& t) {
    t.GeoMode = "allow";
    t.GeoCountries = std::vector<std::string>{"EUROPE"};
  });
  clock.advance(1min);  // past the address's rate window
  ASSERT_TRUE(gw->Submit(bg(), post(allow, std::string(kRussianIP))));
}

TEST_P(GatewayServiceTest, ReplayAndSpentTokens) {
  SubmitInput in = post(site, "192.0.2.20");
  ASSERT_TRUE(gw->Submit(bg(), in));
  // Exactly the same post again. Its token is still within its life and correctly signed, so only
  // the stored nonce can tell that it was used.
  auto again = gw->Submit(bg(), in);
  ASSERT_FALSE(again);
  EXPECT_TRUE(orm::is(again.error(), ErrRejected));
  EXPECT_THAT(takeLog(), HasSubstr(rejected("site-a", "replay")));
  EXPECT_EQ(reporter->signalsOf("192.0.2.20"), std::vector<std::string>{"replay"});

  // The same nonce is fine for another site.
  domain::Tenant b = makeTenant("b");
  SubmitInput other = post(b, "192.0.2.21");
  // Checking a token needs just its text, the secret and the time, so it still succeeds after the
  // token was spent. Its nonce is then signed again for the other site, and the acceptance shows
  // that nonces are kept per tenant.
  auto tok = pipeline::VerifyChallenge(in.Challenge, site.SigningSecret, clock.now());
  ASSERT_TRUE(tok);
  pipeline::Challenge same = *tok;
  same.Site = b.SiteKey;
  same.Origin = b.Origins[0];
  other.Challenge = same.Sign(b.SigningSecret);
  EXPECT_TRUE(gw->Submit(bg(), other));

  // A post refused at hardening has spent its token.
  SubmitInput bad = post(site, "192.0.2.22", {{"bad name!", "x"}});
  auto st = gw->Submit(bg(), bad);
  ASSERT_FALSE(st);
  EXPECT_THAT(takeLog(), HasSubstr("reason=\"eingabe abgelehnt: "));
  bad.Fields = kContact;
  st = gw->Submit(bg(), bad);
  ASSERT_FALSE(st);
  EXPECT_THAT(takeLog(), HasSubstr(rejected("site-a", "replay")));
}

TEST_P(GatewayServiceTest, ConcurrentPostsOfOneTokenAcceptOne) {
  // Eight posts stay below the ten a minute allowed per address, so the rate limit cannot be what
  // turns seven of them away. It must be the nonce, which only one of the racing posts may redeem.
  const SubmitInput in = post(site, "192.0.2.25");
  constexpr int kPosts = 8;
  std::vector<orm::Status> results(kPosts);
  {
    // The threads join at the end of this block, before the results are read. Each writes its own
    // slot of a vector that already has its full size, so they need no lock.
    std::vector<std::jthread> posts;
    for (int i = 0; i < kPosts; ++i)
      posts.emplace_back([&, i] { results[static_cast<size_t>(i)] = gw->Submit(bg(), in); });
  }
  int accepted = 0;
  for (const auto& r : results) {
    if (r) {
      ++accepted;
    } else {
      EXPECT_TRUE(orm::is(r.error(), ErrRejected)) << r.error().text();
    }
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(submissions(site).size(), 1u);
  EXPECT_EQ(mails().size(), 1u);
}

// A tenant that asks for altcha is served only on a clear yes. A missing verifier, an error from
// it and a plain no are all refused alike; the first two also log an error, as they point to the
// installation and not to the sender.
TEST_P(GatewayServiceTest, Altcha) {
  domain::Tenant t = makeTenant("alt", [](domain::Tenant& t) { t.AltchaEnabled = true; });
  struct Case {
    std::string name;
    std::shared_ptr<FakePruefer> verifier;  // none: no verifier configured
    bool accepted;
    std::string errorLine;
  };
  std::vector<Case> cases = {
      {"no verifier", nullptr, false,
       R"(level=ERROR msg="altcha verlangt, aber kein dienst eingerichtet" site=site-alt)"},
      {"failing verifier",
       std::make_shared<FakePruefer>(orm::fail(orm::Error("altcha-dienst nicht erreichbar: x"))),
       false,
       R"(level=ERROR msg="altcha-pruefung fehlgeschlagen" site=site-alt fehler="altcha-dienst nicht erreichbar: x")"},
      {"refusing verifier", std::make_shared<FakePruefer>(false), false, ""},
      {"accepting verifier", std::make_shared<FakePruefer>(true), true, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Swapping the verifier between posts is fine here because no request is running at that
    // moment.
    gw->MitAltcha(c.verifier);
    const std::string ip = "192.0.2." + std::to_string(30 + n++);
    SubmitInput in = post(t, ip);
    in.Altcha = "altcha-payload";
    auto st = gw->Submit(bg(), in);
    const std::string logged = takeLog();
    if (c.accepted) {
      EXPECT_TRUE(st) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(orm::is(st.error(), ErrRejected));
      EXPECT_THAT(logged, HasSubstr(rejected("site-alt", "altcha ungueltig"))) << c.name;
      EXPECT_EQ(reporter->signalsOf(ip), std::vector<std::string>{"altcha ungueltig"});
    }
    if (!c.errorLine.empty()) {
      EXPECT_THAT(logged, HasSubstr(c.errorLine)) << c.name;
    }
    if (c.verifier) {
      // Each verifier was asked exactly once and received the payload unchanged.
      EXPECT_EQ(c.verifier->payloads(), std::vector<std::string>{"altcha-payload"});
    }
  }
  // Tenants without the flag never ask.
  auto never = std::make_shared<FakePruefer>(false);
  gw->MitAltcha(never);
  EXPECT_TRUE(gw->Submit(bg(), post(site, "192.0.2.39")));
  EXPECT_TRUE(never->payloads().empty());
}

TEST_P(GatewayServiceTest, SenderBlocklist) {
  auto blocklist = repositories::BlocklistRepository(db());
  for (auto [kind, value] :
       std::vector<std::pair<std::string, std::string>>{{"email", "Spammer@Example.com"},
                                                        {"email", "@wegwerf.example"},
                                                        {"email", "trash-mail"},
                                                        {"ip", "erika@example.org"}}) {
    domain::BlocklistEntry e{.Kind = kind, .Value = value};
    ASSERT_TRUE(blocklist.Create(bg(), e));
  }
  struct Case {
    std::string reply;
    bool blocked;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{{"spammer@example.com", true},
                                         {"SPAMMER@EXAMPLE.COM", true},
                                         {"x@wegwerf.example", true},
                                         {"someone@my-trash-mail.example", true},
                                         {"x@wegwerf.example.org", true},
                                         {"wegwerf.example@fine.example", false},
                                         {"erika@example.org", false},  // an ip entry
                                         {"", false}}) {
    const std::string ip = "192.0.2." + std::to_string(40 + n++);
    auto fields = kContact;
    fields["_gw_reply"] = c.reply;
    auto st = gw->Submit(bg(), post(site, ip, fields));
    auto subs = submissions(site);
    // A submission is recorded in either case, as received or as blocked.
    ASSERT_EQ(subs.size(), 1u) << c.reply;
    if (c.blocked) {
      ASSERT_FALSE(st) << c.reply;
      EXPECT_THAT(takeLog(), HasSubstr(rejected("site-a", "absender-adresse geblockt")));
      EXPECT_EQ(subs[0]->Status, "blocked");
      EXPECT_EQ(subs[0]->Reason, "absender-adresse geblockt");
      EXPECT_EQ(reporter->signalsOf(ip), std::vector<std::string>{"absender-adresse geblockt"});
    } else {
      EXPECT_TRUE(st) << c.reply << ": " << st.error().text();
      EXPECT_EQ(subs[0]->Status, "received");
    }
  }
}

TEST_P(GatewayServiceTest, DailyQuotaCountsConfirmations) {
  // The quota counts mails and not posts: the first post queues a notification and a confirmation,
  // which already uses up both, and the second post is refused.
  domain::Tenant t = makeTenant("q", [](domain::Tenant& t) {
    t.DailyQuota = 2;
    t.ConfirmEnabled = true;
  });
  ASSERT_TRUE(gw->Submit(bg(), post(t, "192.0.2.50")));
  EXPECT_EQ(mails().size(), 2u);
  auto st = gw->Submit(bg(), post(t, "192.0.2.51"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(orm::is(st.error(), ErrRejected));
  EXPECT_THAT(takeLog(), HasSubstr(rejected("site-q", "tageskontingent erschöpft")));
  EXPECT_TRUE(reporter->signalsOf("192.0.2.51").empty());  // quiet
  EXPECT_EQ(submissions(t).size(), 1u);

  // Failed mails do not count.
  auto n = orm::Query<domain::OutboundMail>(db(), bg()).UpdateSet({orm::Set("Status", "failed")});
  ASSERT_TRUE(n);
  EXPECT_TRUE(gw->Submit(bg(), post(t, "192.0.2.52")));
}

// A score at or above the tenant's threshold puts the submission into quarantine, and a threshold
// of 0 switches this off. The sender sees success in every case, but a quarantined submission
// queues no mail.
TEST_P(GatewayServiceTest, SpamThreshold) {
  const std::map<std::string, std::string> spam = {
      {"message", "BUY NOW!!! http://a.example http://b.example http://c.example viagra casino"}};
  // Taken from the scorer itself, so the cases around the limit stay right when its weights
  // change.
  const int score = pipeline::ScoreFields(spam).Score;
  // With a score of 1 the case one below it would be a threshold of 0, which means no screening
  // and would turn the expectation around.
  ASSERT_GT(score, 1);
  struct Case {
    int64_t threshold;
    bool quarantined;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{
           {0, false}, {score + 1, false}, {score, true}, {score - 1, true}, {1, true}}) {
    domain::Tenant t = makeTenant("s" + std::to_string(n),
                                  [&](domain::Tenant& t) { t.SpamThreshold = c.threshold; });
    ASSERT_TRUE(gw->Submit(bg(), post(t, "192.0.2." + std::to_string(60 + n++), spam)));
    auto subs = submissions(t);
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0]->Score, score);
    EXPECT_EQ(subs[0]->Status, c.quarantined ? "quarantined" : "received") << c.threshold;
    auto m = mails();
    EXPECT_EQ(m.size(), c.quarantined ? 0u : 1u) << c.threshold;
    const std::string logged = takeLog();
    if (c.quarantined) {
      EXPECT_THAT(logged,
                  HasSubstr(fmt::format(
                      R"(level=INFO msg="submission quarantined" tenant={} score={} reasons=)",
                      t.Name, score)));
    }
    ASSERT_TRUE(orm::Query<domain::OutboundMail>(db(), bg()).Delete());
  }
}

TEST_P(GatewayServiceTest, RateLimits) {
  // Refusals at the limits come before the tenant lookup; unknown sites keep the posts cheap.
  auto unknown = [](std::string ip, std::string siteKey) {
    return SubmitInput{
        .SiteKey = std::move(siteKey), .Origin = "https://x.example", .IP = std::move(ip)};
  };
  // Looks for the limit's reason in the log, because an unknown site gets the same ErrRejected.
  // Only 20 such lines are written per ten seconds, so a test must not expect more refusals than
  // that without moving the clock; here it is 11 before the window ends and 2 after.
  auto limited = [&](const SubmitInput& in) {
    (void)gw->Submit(bg(), in);
    return takeLog().find("reason=rate-limit") != std::string::npos;
  };

  // 600 posts in one global window from as many addresses and sites; the 601st is refused.
  for (int i = 0; i < 600; ++i)
    ASSERT_FALSE(limited(unknown("10.1." + std::to_string(i), "s" + std::to_string(i)))) << i;
  // Half-way through, the window is still the same one.
  clock.advance(30s);
  EXPECT_TRUE(limited(unknown("10.2.0.1", "fresh")));
  // Refused by the global limit, these do not count against their address.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limited(unknown("10.3.0.1", "s" + std::to_string(i))));
  // The refusals did not use up the address's own allowance, but the tracker still heard of each
  // one.
  EXPECT_EQ(reporter->signalsOf("10.3.0.1"), std::vector<std::string>{"rate-limit x10"});

  // The global window ends 60 s after its first post.
  clock.set(kNow.add(60s));
  for (int i = 0; i < 10; ++i)
    EXPECT_FALSE(limited(unknown("10.3.0.1", "t" + std::to_string(i)))) << i;
  // The 11th from one address is refused, whatever the site; refused by its address, it does
  // not count against the site.
  EXPECT_TRUE(limited(unknown("10.3.0.1", "busy")));
  // 60 per site.
  for (int i = 0; i < 59; ++i)
    EXPECT_FALSE(limited(unknown("10.4." + std::to_string(i), "busy"))) << i;
  EXPECT_FALSE(limited(unknown("10.4.200.1", "busy")));
  EXPECT_TRUE(limited(unknown("10.4.200.2", "busy")));
}

TEST_P(GatewayServiceTest, ReportsAnAttackOnceWithTheTrackersWindow) {
  auto reports = std::make_shared<RecordingReporter>();
  // A threshold of 100 and a cool-down of four hours replace the fixture's immediate reporting, so
  // hits have to add up. Filling in too fast weighs 20 and a bad token 30.
  gw->SetThreatDetection(std::make_shared<pipeline::ThreatTracker>(10min, 100, 4h, clock), reports);
  domain::Tenant slow = makeTenant("slow", [](domain::Tenant& t) { t.MinFillSeconds = 30; });
  const std::string ip = "203.0.113.66";
  // These three and the four posts that follow come from one address within the same minute, seven
  // in all and below its limit of ten, so no rate-limit signal disturbs the score.
  for (int i = 0; i < 3; ++i) {
    SubmitInput hasty = post(slow, ip);
    hasty.Challenge = token(slow, slow.Origins[0], clock.now());
    EXPECT_FALSE(gw->Submit(bg(), hasty));
  }
  SubmitInput forged = post(site, ip);
  forged.Challenge = "x.y";
  EXPECT_FALSE(gw->Submit(bg(), forged));
  // At this point the score is 3*20 + 30 = 90, just short of the threshold.
  EXPECT_TRUE(reports->reports().empty());
  // Drops the lines written in English so far; what follows is compared in German.
  takeLog();
  {
    // Covers only the post that crosses the threshold. The log messages change language with it,
    // while the reasons and signal names stay the same.
    Locale de("de_DE.UTF-8");
    EXPECT_FALSE(gw->Submit(bg(), forged));  // 3*20 + 2*30 = 120
  }
  auto got = reports->reports();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ip, ip);
  EXPECT_EQ(got[0].reason, "Vantrel Pelorin: 5 Abwehr-Treffer (Score 120) in 10m0s");
  // The names are in alphabetical order, not in the order of the hits: the tokens failed last but
  // stand first.
  EXPECT_EQ(got[0].signals,
            (std::vector<std::string>{"challenge ungueltig x2", "zu schnell ausgefuellt x3"}));
  EXPECT_EQ(got[0].score, 120);
  EXPECT_EQ(got[0].events, 5);
  const std::string logged = takeLog();
  EXPECT_THAT(
      logged,
      HasSubstr(R"(level=INFO msg="submit abgelehnt" site=site-a reason="challenge ungueltig")"));
  EXPECT_THAT(
      logged,
      HasSubstr(
          R"(level=WARN msg="angriffsmuster erkannt -- melde an crowdsec" ip=203.0.113.66 score=120 signals="[challenge ungueltig x2 zu schnell ausgefuellt x3]")"));

  // Within the cool-down no second report; without a reporter nothing is tracked at all.
  EXPECT_FALSE(gw->Submit(bg(), forged));
  EXPECT_EQ(reports->reports().size(), 1u);
  auto lone = std::make_shared<pipeline::ThreatTracker>(10min, 1, 0s);
  // Signals need both parts, so with a null reporter the tracker is not even fed and stays empty.
  gw->SetThreatDetection(lone, nullptr);
  EXPECT_FALSE(gw->Submit(bg(), forged));
  EXPECT_EQ(lone->size(), 0u);
}

TEST_P(GatewayServiceTest, Challenge) {
  domain::Tenant t = makeTenant("c", [](domain::Tenant& t) {
    t.PowDifficulty = 14;
    t.AltchaEnabled = true;
  });
  // Asks from the second allowed origin, to show that the token carries the origin of the request
  // and not simply the first in the list.
  auto ch = gw->Challenge(bg(), t.SiteKey, t.Origins[1], "192.0.2.70");
  ASSERT_TRUE(ch) << ch.error().text();
  EXPECT_EQ(ch->PowDifficulty, 14);
  EXPECT_TRUE(ch->Altcha);
  auto tok = pipeline::VerifyChallenge(ch->Token, t.SigningSecret, clock.now());
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->Site, t.SiteKey);
  EXPECT_EQ(tok->Origin, t.Origins[1]);
  EXPECT_EQ(tok->IssuedAt, clock.now().unix());
  EXPECT_EQ(tok->ExpiresAt, clock.now().unix() + 600);
  EXPECT_EQ(tok->PowDifficulty, 14);
  EXPECT_EQ(ch->JSONText(),
            fmt::format(R"({{"challenge":"{}","pow_difficulty":14,"altcha":true}})", ch->Token));
  // A flag that is false is left out of the text altogether.
  EXPECT_EQ(ChallengeResult{.Token = "t"}.JSONText(), R"({"challenge":"t","pow_difficulty":0})");
  EXPECT_TRUE(submissions(t).empty());  // nothing is stored

  for (auto [siteKey, origin] : std::vector<std::pair<std::string, std::string>>{
           {"", t.Origins[0]}, {"nobody", t.Origins[0]}, {t.SiteKey, "https://evil.example"}}) {
    auto r = gw->Challenge(bg(), siteKey, origin, "192.0.2.71");
    ASSERT_FALSE(r);
    EXPECT_TRUE(orm::is(r.error(), ErrRejected));
  }
  // All three refusals add up under one signal, whichever part was wrong.
  EXPECT_EQ(reporter->signalsOf("192.0.2.71"),
            std::vector<std::string>{"site-key/origin unbekannt x3"});

  // 30 per minute and address; the refusal is not logged.
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(gw->Challenge(bg(), t.SiteKey, t.Origins[0], "192.0.2.72"));
  // Discards the lines of the thirty good calls, so that the next check sees only the refused one.
  takeLog();
  auto r = gw->Challenge(bg(), t.SiteKey, t.Origins[0], "192.0.2.72");
  ASSERT_FALSE(r);
  EXPECT_TRUE(orm::is(r.error(), ErrRejected));
  // Unlike a refused post, this refusal writes nothing at INFO level, though the tracker still
  // gets its signal.
  EXPECT_THAT(takeLog(), Not(HasSubstr("level=INFO")));
  EXPECT_EQ(reporter->signalsOf("192.0.2.72"), std::vector<std::string>{"rate-limit"});
  clock.advance(60s);
  EXPECT_TRUE(gw->Challenge(bg(), t.SiteKey, t.Origins[0], "192.0.2.72"));
}

TEST_P(GatewayServiceTest, StorageFailures) {
  // A site whose Tessarin tenant was never registered: its tenant-bound writes fail.
  domain::Tenant ghost{.Name = "ghost",
                       .OrmTenantID = orm::NewID(),
                       .SiteKey = "site-ghost",
                       .SigningSecret = "secret-ghost",
                       .Recipient = "inbox@ghost.example",
                       .Origins = {"https://ghost.example"},
                       .Active = true};
  ASSERT_TRUE(repositories::TenantRepository(db()).Create(bg(), ghost));

  auto st = gw->Submit(bg(), post(ghost, "192.0.2.80"));
  ASSERT_FALSE(st);
  // The failure reaches the caller as the storage error it is, not as ErrRejected. The added
  // prefix names the step, and orm::is still finds the cause beneath it; the nonce is the first
  // thing this path writes for the tenant.
  EXPECT_TRUE(orm::is(st.error(), orm::ErrTenantInactive)) << st.error().text();
  EXPECT_TRUE(st.error().text().starts_with("nonce einlösen: orm: Tenant existiert nicht"))
      << st.error().text();

  // A blocked record that cannot be written is logged; the caller still sees the honeypot
  // success.
  SubmitInput hp = post(ghost, "192.0.2.81");
  hp.Honeypot = "x";
  EXPECT_TRUE(gw->Submit(bg(), hp));
  EXPECT_THAT(
      takeLog(),
      HasSubstr(
          R"(level=ERROR msg="creating blocked submission failed" error="orm: Tenant existiert nicht)"));
}

TEST_P(GatewayServiceTest, EnqueueInTheCallersTransaction) {
  domain::Tenant t = makeTenant("tx", [](domain::Tenant& t) { t.ConfirmEnabled = true; });
  // A fresh ID without a submission behind it is enough, as queueing only stores it in the mail
  // rows.
  const orm::ID sub = orm::NewID();
  const std::map<std::string, std::string> fields = {{"message", "hi"}};
  auto enqueue = [&](orm::Tx& tx) {
    return gw->Enqueue(bg(), tx, t, "form", "https://tx.example", fields, sub, "erika@example.org");
  };
  // Rolled back with the caller's transaction.
  auto st = db().Tx(bg(), [&](orm::Tx& tx) -> orm::Status {
    if (auto e = enqueue(tx); !e) return e;
    // Counted through the transaction, which sees its own two rows before anything is committed.
    EXPECT_EQ(orm::Query<domain::OutboundMail>(tx, bg()).Count().value_or(-1), 2);
    // Stands for a later step of the caller that fails; both mails must vanish with it.
    return orm::fail(orm::Error("later step failed"));
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(mails().empty());

  ASSERT_TRUE(db().Tx(bg(), enqueue));
  auto m = mails();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].Subject, "Neue Formular-Nachricht — tx (form)");
  EXPECT_EQ(m[0].SubmissionID, sub);
  EXPECT_TRUE(m[1].Confirmation);

  // The plain form gives the same rows.
  ASSERT_TRUE(gw->Enqueue(bg(), t, "form", "https://tx.example", fields, sub, "erika@example.org"));
  auto again = mails();
  // Two notifications now come first and then two confirmations, so index 1 is the second call's
  // notification.
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(again[1].Body, m[0].Body);
}

// The whole road to a real CrowdSec Local API: two honeypot hits become a ban decision.
TEST_P(GatewayServiceTest, DetectionBecomesACrowdSecBan) {
  auto lapi = crowdsec::testsupport::lapiFromEnv();
  if (!lapi) {
    // In continuous integration a missing service is a failure, so that this test cannot drop out
    // unnoticed; elsewhere it is skipped.
    if (crowdsec::testsupport::lapiRequired()) FAIL() << "CI=true but no CrowdSec Local API";
    GTEST_SKIP() << "PELORIN_TEST_CROWDSEC_URL is not set";
  }
  auto client = crowdsec::New(logging::Logger(log, logging::Level::Info), lapi->url, lapi->machine,
                              lapi->password, "", "", "", 2h, false);
  ASSERT_TRUE(client) << client.error().text();
  std::shared_ptr<crowdsec::Client> reporterClient = std::move(*client);
  auto [ctx, stop] = bg().withCancel();
  reporterClient->Start(ctx);
  // Two honeypot hits together have to reach the threshold of 100 to set off the one report this
  // test waits for.
  gw->SetThreatDetection(std::make_shared<pipeline::ThreatTracker>(10min, 100, 2h), reporterClient);

  // One address per backend, so parallel runs do not meet.
  const std::string ip = onSQLite() ? "198.51.100.201" : "198.51.100.202";
  for (int i = 0; i < 2; ++i) {
    SubmitInput in = post(site, ip);
    in.Honeypot = "x";
    ASSERT_TRUE(gw->Submit(bg(), in));
  }
  std::optional<crowdsec::testsupport::Decision> found;
  // Reporting runs apart from the posts, so the decision is polled for, up to 200 times with 50 ms
  // between, about ten seconds in all.
  for (int i = 0; i < 200 && !found; ++i) {
    auto all = crowdsec::testsupport::decisions(*lapi);
    ASSERT_TRUE(all) << all.error().text();
    for (const auto& d : *all)
      if (d.value == ip) found = d;
    if (!found) std::this_thread::sleep_for(50ms);
  }
  // Stopped before the assertions, so that the client is told to end even when one of them leaves
  // the test early.
  stop->request_stop();
  ASSERT_TRUE(found) << log.str();
  EXPECT_EQ(found->type, "ban");
  EXPECT_EQ(found->scenario, "vantrel/pelorin");
  EXPECT_EQ(found->origin, "crowdsec");
  EXPECT_LE(found->remaining, 2h);
  // The remaining time is already running down when it is read, so five minutes of slack are
  // allowed below the full two hours.
  EXPECT_GT(found->remaining, 1h + 55min);
}

// The parameterised tests above run only through this instantiation.
ORM_STORAGE_TESTS(GatewayServiceTest);

TEST(GatewayHashIP, FixedSaltAndAddressAsGiven) {
  struct Case {
    std::string salt, address, hash;
  };
  // A fixed digest pins the formula: salt first, then the address, cut to 16 bytes. Any change to
  // it would make new hashes differ from those already stored for the same address.
  for (const Case& c : std::vector<Case>{
           {"qbtxlz:", "192.0.2.1", "4663936dd079f823f5c4c34b6cfa2aa0"},
       }) {
    EXPECT_EQ(GatewayService::HashIPWith(c.salt, c.address), c.hash);
  }
  const std::string a = GatewayService::HashIPWith("qbtxlz:", "2001:db8::1");
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a, GatewayService::HashIPWith("qbtxlz:", "2001:db8::1"));
  // Both texts mean the same address, but the hash is taken over the characters, so the spellings
  // stay apart.
  EXPECT_NE(a, GatewayService::HashIPWith("qbtxlz:", "2001:db8:0:0:0:0:0:1"));
  EXPECT_NE(a, GatewayService::HashIPWith("another salt", "2001:db8::1"));
}

TEST(GatewayRenderBody, ByteForByte) {
  // Fields come in the byte order of their names, so "Zahl" with its capital letter precedes
  // "message". A CRLF inside a value is passed on unchanged, while the body's own lines end in a
  // bare line feed.
  EXPECT_EQ(GatewayService::RenderBody(
                "https://o.example", "kontakt",
                {{"name", "Erika"}, {"message", "Zeile 1\r\nZeile 2"}, {"Zahl", "42"}},
                "erika@example.org"),
            "Neue Nachricht über das Vantrel Pelorin\n"
            "========================================\n"
            "\n"
            "Formular:  kontakt\n"
            "Seite:     https://o.example\n"
            "Antwort an: erika@example.org\n"
            "\n"
            "Zahl:\n42\n\n"
            "message:\nZeile 1\r\nZeile 2\n\n"
            "name:\nErika\n\n");
  // Form and reply lines disappear when empty, but the page line stays, even with nothing after
  // its padding.
  EXPECT_EQ(GatewayService::RenderBody("", "", {}, ""),
            "Neue Nachricht über das Vantrel Pelorin\n"
            "========================================\n"
            "\n"
            "Seite:     \n"
            "\n");
}

TEST(GatewaySubmitInput, DecodesTheClientsJSON) {
  // The key "SITE" still fills SiteKey, so names match without regard to case. "Origin" and "IP"
  // are put into the body on purpose: the "-" in their field tags keeps a sender from setting
  // them.
  auto doc = orm::jsonParse(
      R"({"SITE":"k","challenge":"c","pow_solution":"17","altcha":"p","hp":"","fields":{"a":"b"},"Origin":"o","IP":"1.2.3.4"})");
  ASSERT_TRUE(doc);
  SubmitInput in;
  ASSERT_TRUE(orm::fromJson(*doc, in));
  EXPECT_EQ(in.SiteKey, "k");
  EXPECT_EQ(in.Challenge, "c");
  EXPECT_EQ(in.PowSolution, "17");
  EXPECT_EQ(in.Altcha, "p");
  EXPECT_EQ(in.Fields, (std::map<std::string, std::string>{{"a", "b"}}));
  // Origin and address come from the request only.
  EXPECT_EQ(in.Origin, "");
  EXPECT_EQ(in.IP, "");
}

}  // namespace
}  // namespace services
