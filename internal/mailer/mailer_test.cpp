#include "internal/mailer/mailer.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "internal/domain/submission.h"
#include "internal/mailer/smtp_testing.h"
#include "internal/storage/database.h"
#include "internal/storage/repositories/repository_testing.h"
#include "orm/base/clock.h"
#include "orm/crud/repo.h"
#include "orm/es/aggregate.h"
#include "orm/sql/fault_testing.h"
#include "orm/worker/leases.h"

namespace mailer {
namespace {

// Log texts are asserted in English, whatever the machine's locale.
[[maybe_unused]] const bool kEnglish = ::setenv("LC_ALL", "C", 1) == 0;

using namespace std::chrono_literals;
using repositories::testsupport::at;

struct Sent {
  std::string route, recipient, message;
};

struct StoredEvent {
  std::string type;
  orm::json data;
};

// The clock of a handle whose database fails on demand: a pause of the code under test moves it
// on at once, and onPause sees the time it reached.
class SkippingClock final : public orm::Clock {
 public:
  explicit SkippingClock(orm::Time start) : inner_(start) {}
  orm::Time now() const override { return inner_.now(); }
  SteadyPoint steady() const override { return inner_.steady(); }
  bool sleepUntil(const orm::Context& ctx, SteadyPoint t) const override {
    if (ctx.done()) return false;
    if (t > inner_.steady()) inner_.advance(t - inner_.steady());
    if (onPause) onPause(inner_.steady());
    return !ctx.done();
  }
  std::function<void(SteadyPoint)> onPause;

 private:
  mutable orm::ManualClock inner_;
};

class MailerTest : public repositories::testsupport::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    clock_.set(now_);
  }

  // Moves the repositories' clock.
  void setNow(const orm::Time& t) {
    now_ = t;
    clock_.set(t);
  }

  // A mailer whose transport records the mails and answers with result.
  std::unique_ptr<Mailer> fakeMailer(orm::DB& db) {
    Options o;
    o.Send = [this](const orm::Context& ctx, const domain::SmtpRoute& route, std::string_view to,
                    std::string_view msg) -> orm::Status {
      sent_.push_back({route.Name, std::string(to), std::string(msg)});
      if (during_) during_();
      return result_(ctx);
    };
    return New(db, repositories::TenantRepository(db), repositories::SmtpRouteRepository(db),
               repositories::OutboundRepository(db), logging::Logger(log_, logging::Level::Debug),
               std::move(o));
  }
  std::unique_ptr<Mailer> fakeMailer() { return fakeMailer(db()); }

  // A tenant as the service makes it, its Tessarin tenant included.
  domain::Tenant site(std::string name, std::optional<orm::ID> route = std::nullopt) {
    auto t = tenant(std::move(name), route);
    auto rec = db().tenants().Create(bg(), orm::TenantRecord{.ID = t.OrmTenantID, .Name = t.Name});
    EXPECT_TRUE(rec) << rec.error().text();
    return t;
  }

  orm::ID submission(const domain::Tenant& t) {
    const orm::Context ctx = bg().withTenant(t.OrmTenantID);
    auto sub = orm::New<domain::Submission>(db());
    auto pos = orm::Append(
        *sub, ctx, domain::SubmissionReceived{.At = now_, .Origin = "https://shop.example"});
    EXPECT_TRUE(pos) << pos.error().text();
    return sub->AggregateID();
  }

  domain::OutboundMail queue(const domain::Tenant& t, const orm::ID& sub, bool confirmation,
                             std::string recipient = "owner@example.org") {
    domain::OutboundMail m{.TenantID = t.ID,
                           .SubmissionID = sub,
                           .Recipient = std::move(recipient),
                           .ReplyTo = "kunde@example.net",
                           .Subject = "Neue Anfrage",
                           .Body = "Hallo\n",
                           .Confirmation = confirmation};
    auto st = repositories::OutboundRepository(db()).Enqueue(bg(), m);
    EXPECT_TRUE(st) << st.error().text();
    return m;
  }

  domain::OutboundMail reload(const domain::OutboundMail& m) {
    auto got = orm::Repo<domain::OutboundMail>(db()).Get(bg(), m.ID);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : domain::OutboundMail{};
  }
  domain::SmtpRoute reload(const domain::SmtpRoute& r) {
    auto got = repositories::SmtpRouteRepository(db()).FindByID(bg(), r.ID);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : domain::SmtpRoute{};
  }

  // The events after "received", with their payloads.
  std::vector<StoredEvent> eventsAfterReceived(const domain::Tenant& t, const orm::ID& sub) {
    const orm::Context ctx = bg().withTenant(t.OrmTenantID);
    auto loaded = orm::Load<domain::Submission>(ctx, db(), sub);
    EXPECT_TRUE(loaded) << loaded.error().text();
    std::vector<StoredEvent> out;
    if (!loaded) return out;
    auto st = orm::History(**loaded, ctx, [&](const orm::CloudEvent& e) {
      if (e.Type.ends_with("submission.received.v1")) return true;
      auto j = orm::jsonParse(e.Data);
      out.push_back({e.Type, j ? *j : orm::json()});
      return true;
    });
    EXPECT_TRUE(st) << st.error().text();
    return out;
  }

  std::string log() const { return log_.str(); }

  // Another handle on the test's database, as the service opens it, over connections that fail
  // when faults says so, and reading clock.
  orm::Result<std::unique_ptr<orm::DB>> openFaulty(std::shared_ptr<orm::testsupport::Faults> faults,
                                                   const orm::Clock& clock) {
    return storage::detail::openWith(
        bg(), std::make_shared<orm::testsupport::FaultyDriver>(database(), std::move(faults)),
        std::string(32, 'k'), storage::registerModels, {orm::WithClock(clock)});
  }

  // The statement that appends a submission's events.
  std::string appendingEvents() {
    const orm::Model* m = db().registry().find(typeid(domain::Submission));
    return m ? "INSERT INTO \"" + orm::esEventsTable(*m) + "\"" : "?";
  }

  static size_t count(const std::string& text, std::string_view part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  orm::Time now_ = at("2026-03-02T10:00:00Z");
  std::vector<Sent> sent_;
  std::function<orm::Status(const orm::Context&)> result_ = [](const orm::Context&) {
    return orm::Status{};
  };
  std::function<void()> during_;
  std::ostringstream log_;
};

TEST_P(MailerTest, NoRouteFailsAtOnce) {
  for (bool confirmation : {false, true}) {
    SCOPED_TRACE(confirmation ? "confirmation" : "notification");
    auto t = site(confirmation ? "c" : "n");
    auto sub = submission(t);
    auto m = queue(t, sub, confirmation);
    fakeMailer()->SendPending(bg());

    EXPECT_TRUE(sent_.empty());
    auto got = reload(m);
    EXPECT_EQ(got.Status, "failed");
    EXPECT_EQ(got.Attempts, 1);
    EXPECT_EQ(got.LastError, "keine smtp-route konfiguriert");
    auto events = eventsAfterReceived(t, sub);
    if (confirmation) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events.back().type, "vantrel.pelorin.submission.send_failed.v1");
      EXPECT_EQ(events.back().data,
                orm::json::parse(R"({"Error":"keine smtp-route konfiguriert","Attempt":1})"));
    }
  }
  EXPECT_NE(log().find("level=WARN msg=\"mail delivery failed\" attempt=1 status=failed "
                       "error=\"keine smtp-route konfiguriert\""),
            std::string::npos)
      << log();
}

TEST_P(MailerTest, RouteFor) {
  auto own = route("own");
  auto m = fakeMailer();
  domain::Tenant t{.Name = "x", .RouteID = own.ID};

  // Own route first; without a shared one, a tenant without its own has none.
  auto r = m->RouteFor(bg(), t);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Name, "own");
  auto none = m->RouteFor(bg(), domain::Tenant{.Name = "y"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(orm::is(none.error(), ErrNoRoute));
  none = m->RouteFor(bg(), domain::Tenant{.Name = "z", .RouteID = orm::NewID()});
  ASSERT_FALSE(none);
  EXPECT_TRUE(orm::is(none.error(), ErrNoRoute));

  // With a shared route: a route that no longer exists falls through to it.
  route("shared", true);
  for (const auto& [tenantRoute, want] :
       std::vector<std::pair<std::optional<orm::ID>, std::string>>{
           {own.ID, "own"}, {orm::NewID(), "shared"}, {std::nullopt, "shared"}}) {
    auto got = m->RouteFor(bg(), domain::Tenant{.Name = "t", .RouteID = tenantRoute});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Name, want);
  }
}

TEST_P(MailerTest, SuccessIsRecorded) {
  auto shared = route("shared", true);
  for (bool confirmation : {false, true}) {
    SCOPED_TRACE(confirmation ? "confirmation" : "notification");
    sent_.clear();
    auto t = site(confirmation ? "c" : "n");
    auto sub = submission(t);
    auto m = queue(t, sub, confirmation, "to@example.org");
    m.Attempts = 2;
    m.LastError = "rcpt to: 451 later";
    ASSERT_TRUE(repositories::OutboundRepository(db()).Update(bg(), m));
    const orm::Time due = m.NextAttemptAt;

    fakeMailer()->SendPending(bg());
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].route, "shared");
    EXPECT_EQ(sent_[0].recipient, "to@example.org");
    EXPECT_TRUE(sent_[0].message.starts_with("From: " + t.Name + " <noreply@example.org>\r\n"))
        << sent_[0].message;

    auto got = reload(m);
    EXPECT_EQ(got.Status, "sent");
    EXPECT_EQ(got.LastError, "");
    EXPECT_EQ(got.Attempts, 2);
    EXPECT_EQ(got.NextAttemptAt, due);
    auto r = reload(shared);
    EXPECT_EQ(r.LastError, "");
    EXPECT_EQ(r.LastSentAt, now_);

    auto events = eventsAfterReceived(t, sub);
    if (confirmation) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events.back().type, "vantrel.pelorin.submission.sent.v1");
      EXPECT_EQ(events[0].data.at("Route"), "shared");
      auto when = orm::parseTime(events[0].data.at("At").get<std::string>());
      ASSERT_TRUE(when);
      EXPECT_EQ(*when, now_);
    }
    EXPECT_NE(log().find(fmt::format("level=INFO msg=\"mail sent\" tenant={} route=shared "
                                     "confirmation={}",
                                     t.Name, confirmation)),
              std::string::npos)
        << log();
  }
}

// A server that refuses the recipient: attempts 2, 4, 8 and 16 minutes apart, each measured from
// the failure, then "failed" with the fifth error.
TEST_P(MailerTest, RetrySchedule) {
  auto shared = route("shared", true);
  for (bool confirmation : {false, true}) {
    SCOPED_TRACE(confirmation ? "confirmation" : "notification");
    auto t = site(confirmation ? "c" : "n");
    auto sub = submission(t);
    auto m = queue(t, sub, confirmation);
    auto mailer = fakeMailer();
    int n = 0;
    result_ = [&](const orm::Context&) -> orm::Status {
      return orm::fail(orm::Error(fmt::format("rcpt to: 550 refused #{}", ++n)));
    };
    const orm::Time start = now_;
    for (int attempt = 1; attempt <= 5; ++attempt) {
      SCOPED_TRACE(attempt);
      sent_.clear();
      mailer->SendPending(bg());
      ASSERT_EQ(sent_.size(), 1u);
      auto got = reload(m);
      EXPECT_EQ(got.Attempts, attempt);
      EXPECT_EQ(got.LastError, fmt::format("rcpt to: 550 refused #{}", attempt));
      EXPECT_EQ(reload(shared).LastError, got.LastError);
      if (attempt < 5) {
        EXPECT_EQ(got.Status, "pending");
        EXPECT_EQ(got.NextAttemptAt, now_.add(std::chrono::minutes(1 << attempt)));
        EXPECT_TRUE(eventsAfterReceived(t, sub).empty());
        // Not due a second early; due on the minute, even when the run comes later.
        setNow(got.NextAttemptAt.add(-1s));
        sent_.clear();
        mailer->SendPending(bg());
        EXPECT_TRUE(sent_.empty());
        setNow(got.NextAttemptAt.add(3s));
      } else {
        EXPECT_EQ(got.Status, "failed");
      }
    }
    EXPECT_EQ(now_, start.add(std::chrono::minutes(2 + 4 + 8 + 16)).add(4 * 3s));
    sent_.clear();
    setNow(now_.add(24h));
    mailer->SendPending(bg());
    EXPECT_TRUE(sent_.empty());

    auto events = eventsAfterReceived(t, sub);
    if (confirmation) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].type, "vantrel.pelorin.submission.send_failed.v1");
      EXPECT_EQ(events[0].data.at("Error"), fmt::format("rcpt to: 550 refused #{}", n));
      EXPECT_EQ(events[0].data.at("Attempt"), 5);
    }
    result_ = [](const orm::Context&) { return orm::Status{}; };
  }
}

// Every attempt of one row carries the same Message-ID, made from the row's creation time, so a
// mail sent again (after a crash between the server's 250 and the row's update) is recognisable
// as the same mail; another row has its own.
TEST_P(MailerTest, EveryAttemptOfARowCarriesTheSameMessageID) {
  route("shared", true);
  auto t = site("a");
  auto first = queue(t, submission(t), false);
  setNow(now_.add(1s));  // the second row is a second younger, so its Message-ID differs
  auto other = queue(t, submission(t), true, "kunde@example.net");
  auto messageID = [](const std::string& msg) {
    const auto at = msg.find("\r\nMessage-ID: ");
    if (at == std::string::npos) return std::string();
    const auto start = at + 14;
    return msg.substr(start, msg.find("\r\n", start) - start);
  };
  auto mailer = fakeMailer();
  result_ = [](const orm::Context&) -> orm::Status {
    return orm::fail(orm::Error("data: 451 try again"));
  };
  mailer->SendPending(bg());
  result_ = [](const orm::Context&) { return orm::Status{}; };
  setNow(now_.add(3min));
  mailer->SendPending(bg());
  ASSERT_EQ(sent_.size(), 4u);
  std::map<std::string, std::vector<std::string>> ids;  // by recipient, in attempt order
  for (const auto& s : sent_) ids[s.recipient].push_back(messageID(s.message));
  const auto& a = ids["owner@example.org"];
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0], fmt::format("<{}.noreply@example.org>", reload(first).CreatedAt.unixNano()));
  EXPECT_EQ(a[1], a[0]);
  const auto& b = ids["kunde@example.net"];
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1], b[0]);
  EXPECT_NE(b[0], a[0]);
  EXPECT_EQ(b[0], fmt::format("<{}.noreply@example.org>", reload(other).CreatedAt.unixNano()));
}

TEST_P(MailerTest, RunTakesTwentyRows) {
  route("shared", true);
  auto t = site("a");
  for (int i = 0; i < 21; ++i) queue(t, orm::NewID(), true, fmt::format("r{}@example.org", i));
  auto mailer = fakeMailer();
  mailer->SendPending(bg());
  EXPECT_EQ(sent_.size(), 20u);
  mailer->SendPending(bg());
  EXPECT_EQ(sent_.size(), 21u);
}

// Shutdown during a send: the attempt does not count, the row stays due.
TEST_P(MailerTest, StopLeavesTheRowDue) {
  route("shared", true);
  auto t = site("a");
  auto m = queue(t, submission(t), false);
  auto [ctx, stop] = bg().withCancel();
  during_ = [stop = stop] { stop->request_stop(); };
  result_ = [](const orm::Context& c) -> orm::Status { return c.check(); };
  fakeMailer()->SendPending(ctx);
  ASSERT_EQ(sent_.size(), 1u);
  auto got = reload(m);
  EXPECT_EQ(got.Status, "pending");
  EXPECT_EQ(got.Attempts, 0);
  EXPECT_EQ(got.LastError, "");
}

// Two processes on one database: while one delivers, the other's run is skipped, so each row
// goes out once.
TEST_P(MailerTest, TwoMailersDeliverARowOnce) {
  route("shared", true);
  auto t = site("a");
  auto first = queue(t, submission(t), false, "one@example.org");
  auto second = queue(t, submission(t), false, "two@example.org");
  auto otherDB = openAnother();
  ASSERT_TRUE(otherDB) << otherDB.error().text();
  auto a = fakeMailer();
  auto b = fakeMailer(**otherDB);
  during_ = [&] {
    auto inner = std::move(during_);  // b's own sends must not recurse
    b->SendPending(bg());
    during_ = std::move(inner);
  };
  a->SendPending(bg());
  during_ = nullptr;
  b->SendPending(bg());

  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].recipient, "one@example.org");
  EXPECT_EQ(sent_[1].recipient, "two@example.org");
  EXPECT_EQ(reload(first).Status, "sent");
  EXPECT_EQ(reload(second).Status, "sent");

  // After a's run the lease is free: b delivers what comes due next.
  auto third = queue(t, submission(t), false, "three@example.org");
  b->SendPending(bg());
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(reload(third).Status, "sent");
  ASSERT_TRUE((*otherDB)->Close());
}

// A process that died while delivering leaves its lease behind; a restarted one delivers within
// seconds of that, not after minutes.
TEST_P(MailerTest, ALeaseLeftByADeadProcessLapsesWithinSeconds) {
  route("shared", true);
  auto t = site("a");
  auto m = queue(t, submission(t), false);
  // Both processes read the lease times from the fixture's clock, which moves only when told to.
  auto dead = openAnother();
  ASSERT_TRUE(dead) << dead.error().text();
  auto taken = orm::acquireLease(**dead, bg(), kOutboundLease, kOutboundLeaseTTL);
  ASSERT_TRUE(taken && *taken);

  auto restartedDB = openAnother();
  ASSERT_TRUE(restartedDB) << restartedDB.error().text();
  auto restarted = fakeMailer(**restartedDB);
  restarted->SendPending(bg());
  EXPECT_TRUE(sent_.empty()) << "the lease is still the dead process's";
  clock_.advance(30s);
  restarted->SendPending(bg());
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(reload(m).Status, "sent");
}

// The short lease is renewed while a run lasts: a send that takes longer than the lease keeps
// another process from taking the queue over meanwhile.
TEST_P(MailerTest, ALongRunKeepsItsShortLease) {
  route("shared", true);
  auto t = site("a");
  queue(t, submission(t), false, "one@example.org");
  // The lease's expiry and its renewals must both run on real time here: on the fixture's
  // standing clock a lease would never lapse, renewed or not.
  auto open = [&] {
    return storage::detail::openWith(bg(), database().driver(), std::string(32, 'k'),
                                     storage::registerModels, {});
  };
  auto aDB = open();
  ASSERT_TRUE(aDB) << aDB.error().text();
  auto otherDB = open();
  ASSERT_TRUE(otherDB) << otherDB.error().text();
  Options o;
  o.LeaseTTL = 600ms;
  std::vector<std::string> sentByA;
  o.Send = [&](const orm::Context&, const domain::SmtpRoute&, std::string_view to,
               std::string_view) -> orm::Status {
    sentByA.emplace_back(to);
    // Well past the lease's first expiry, the other process still finds it held.
    std::this_thread::sleep_for(3 * o.LeaseTTL);
    fakeMailer(**otherDB)->SendPending(bg());
    return {};
  };
  orm::DB& h = **aDB;
  auto a = New(h, repositories::TenantRepository(h), repositories::SmtpRouteRepository(h),
               repositories::OutboundRepository(h), logging::Logger(), o);
  a->SendPending(bg());
  EXPECT_EQ(sentByA, std::vector<std::string>{"one@example.org"});
  EXPECT_TRUE(sent_.empty()) << "the other process sent the row as well";
  ASSERT_TRUE((*otherDB)->Close());
  ASSERT_TRUE((*aDB)->Close());
}

// Once the server has said 250, a database that fails for a while (restarted, or an answer that
// never arrived) delays the recording but does not lose it: the row ends as it should, the mail
// goes out once, and the submission's event is stored once. The same for a failed attempt.
TEST_P(MailerTest, RecordingOutlastsADatabaseThatFailsForAWhile) {
  auto shared = route("shared", true);
  auto faults = std::make_shared<orm::testsupport::Faults>();
  SkippingClock clock(now_);
  std::optional<orm::Clock::SteadyPoint> downUntil;
  clock.onPause = [&](orm::Clock::SteadyPoint t) {
    if (downUntil && t >= *downUntil) {
      faults->setDown(false);
      downUntil.reset();
    }
  };
  auto faulty = openFaulty(faults, clock);
  ASSERT_TRUE(faulty) << faulty.error().text();
  auto mailer = fakeMailer(**faulty);

  auto downForThreeSeconds = [&] {
    faults->setDown(true);
    downUntil = clock.steady() + 3s;
  };
  struct Case {
    std::string name;
    bool accepted;  // the server's 250; else a refusal on the last attempt
    std::function<void()> fault;
    bool stopDuringSend = false;
    bool sameEventBefore = false;  // the submission already holds the event the attempt records
  };
  const domain::SubmissionSendFailed refused{.Error = "rcpt to: 550 no such user", .Attempt = 5};
  const std::vector<Case> cases = {
      {"down for three seconds", true, downForThreeSeconds},
      {"shutdown begun during the send, then down", true, downForThreeSeconds, true},
      {"the event's commit answer lost", true, [&] { faults->loseCommits(1, appendingEvents()); }},
      {"down for three seconds after a refusal", false, downForThreeSeconds},
      {"the failure event's commit answer lost", false,
       [&] { faults->loseCommits(1, appendingEvents()); }},
      {"the failure event's commit refused, the same event stored before", false,
       [&] { faults->refuseCommits(1, appendingEvents()); }, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    log_.str("");
    auto t = site("t-" + orm::NewID().String());
    auto sub = submission(t);
    auto m = queue(t, sub, false);
    if (!c.accepted) {
      m.Attempts = 4;
      ASSERT_TRUE(repositories::OutboundRepository(db()).Update(bg(), m));
    }
    if (c.sameEventBefore) {
      const orm::Context scoped = bg().withTenant(t.OrmTenantID);
      auto loaded = orm::Load<domain::Submission>(scoped, db(), sub);
      ASSERT_TRUE(loaded) << loaded.error().text();
      ASSERT_TRUE(orm::Append(**loaded, scoped, refused));
    }
    const size_t earlier = eventsAfterReceived(t, sub).size();
    auto [ctx, stop] = bg().withCancel();
    during_ = [&, stop = stop] {
      if (c.stopDuringSend) stop->request_stop();
      c.fault();
    };
    result_ = [&](const orm::Context&) -> orm::Status {
      if (c.accepted) return {};
      return orm::fail(orm::Error("rcpt to: 550 no such user"));
    };
    const orm::Time before = clock.now();
    mailer->SendPending(ctx);
    during_ = nullptr;
    EXPECT_FALSE(faults->down()) << "the recording gave up before the database came back";
    EXPECT_EQ(faults->lostCommitsLeft(), 0);
    faults->setDown(false);

    auto got = reload(m);
    auto events = eventsAfterReceived(t, sub);
    EXPECT_EQ(events.size(), earlier + 1);
    if (events.empty()) continue;
    if (c.accepted) {
      EXPECT_EQ(got.Status, "sent");
      EXPECT_EQ(got.Attempts, 0);
      EXPECT_EQ(events.back().type, "vantrel.pelorin.submission.sent.v1");
      EXPECT_EQ(reload(shared).LastError, "");
      EXPECT_GE(reload(shared).LastSentAt.value_or(orm::Time{}), before);
    } else {
      EXPECT_EQ(got.Status, "failed");
      EXPECT_EQ(got.Attempts, 5);
      EXPECT_EQ(events.back().type, "vantrel.pelorin.submission.send_failed.v1");
      EXPECT_EQ(events.back().data,
                orm::json::parse(R"({"Error":"rcpt to: 550 no such user","Attempt":5})"));
      EXPECT_EQ(reload(shared).LastError, "rcpt to: 550 no such user");
    }
    EXPECT_EQ(log().find("level=ERROR"), std::string::npos) << log();

    // Nothing is left to send.
    result_ = [](const orm::Context&) { return orm::Status{}; };
    mailer->SendPending(bg());
    EXPECT_EQ(sent_.size(), 1u);
    EXPECT_EQ(eventsAfterReceived(t, sub).size(), earlier + 1);
  }
  ASSERT_TRUE((*faulty)->Close());
}

// A database that stays away longer than the record time: the row stays pending (the mail may
// go out again later), and the failure is logged once, not once per try.
TEST_P(MailerTest, RecordingGivesUpWhenTheRecordTimeRunsOut) {
  route("shared", true);
  auto faults = std::make_shared<orm::testsupport::Faults>();
  SkippingClock clock(now_);
  auto faulty = openFaulty(faults, clock);
  ASSERT_TRUE(faulty) << faulty.error().text();
  auto t = site("a");
  auto sub = submission(t);
  auto m = queue(t, sub, false);
  during_ = [&] { faults->setDown(true); };
  const auto start = clock.steady();
  fakeMailer(**faulty)->SendPending(bg());
  faults->setDown(false);

  EXPECT_GE(clock.steady() - start, 30s);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(reload(m).Status, "pending");
  EXPECT_TRUE(eventsAfterReceived(t, sub).empty());
  EXPECT_EQ(count(log(),
                  "level=ERROR msg=\"updating queue status failed\" error=\"test: database "
                  "unreachable\""),
            1u)
      << log();
  EXPECT_EQ(count(log(), "level=ERROR"), 2u) << log();  // the row and the event
  EXPECT_NE(log().find("level=INFO msg=\"mail sent\""), std::string::npos) << log();
  ASSERT_TRUE((*faulty)->Close());
}

// A server that refuses with a 60 KB line: the row, the route, the failure event and the test
// mail's error keep about 1 KB of it, cut before a whole character, with a mark of how much was
// left out; the log line cuts the original the same way.
TEST_P(MailerTest, AServersLongAnswerIsKeptCut) {
  std::string umlauts;
  for (int i = 0; i < 30000; ++i) umlauts += "ü";
  testsupport::FakeSmtp fake(testsupport::willing([&](const std::string& l) {
    return l.starts_with("RCPT") ? std::optional<std::string>("550 " + umlauts + "\r\n")
                                 : std::nullopt;
  }));
  domain::SmtpRoute r{.Name = "chatty",
                      .Host = "127.0.0.1",
                      .Port = fake.port(),
                      .TLSMode = "plain",
                      .FromAddress = "noreply@example.org"};
  ASSERT_TRUE(repositories::SmtpRouteRepository(db()).Create(bg(), r));
  auto t = site("a", r.ID);
  auto sub = submission(t);
  auto m = queue(t, sub, false);
  m.Attempts = 4;
  ASSERT_TRUE(repositories::OutboundRepository(db()).Update(bg(), m));
  auto mailer =
      New(db(), repositories::TenantRepository(db()), repositories::SmtpRouteRepository(db()),
          repositories::OutboundRepository(db()), logging::Logger(log_, logging::Level::Debug));

  // "rcpt to: 550 " is 13 bytes and each "ü" two, so a cut at 1024 bytes would split one.
  std::string kept = "rcpt to: 550 ";
  for (int i = 0; i < 505; ++i) kept += "ü";
  const std::string want = kept + "…(+58990 bytes)";
  ASSERT_EQ(kept.size() + 58990, 13 + umlauts.size());

  mailer->SendPending(bg());
  auto got = reload(m);
  EXPECT_EQ(got.Status, "failed");
  EXPECT_EQ(got.LastError, want);
  EXPECT_EQ(reload(r).LastError, want);
  auto events = eventsAfterReceived(t, sub);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data.at("Error"), want);
  EXPECT_NE(log().find("error=\"" + want + "\"\n"), std::string::npos) << log().size();

  auto st = mailer->TestRoute(bg(), "admin@example.org", r.ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), want);
  EXPECT_EQ(reload(r).LastError, want);
}

TEST_P(MailerTest, TestRoute) {
  auto r = route("relay");
  auto mailer = fakeMailer();
  auto st = mailer->TestRoute(bg(), "admin@example.org", r.ID);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].recipient, "admin@example.org");
  const std::string& msg = sent_[0].message;
  EXPECT_TRUE(
      msg.starts_with("From: Pelorin <noreply@example.org>\r\nTo: admin@example.org\r\n"
                      "Subject: Pelorin: Test-Versand\r\n"))
      << msg;
  EXPECT_TRUE(msg.ends_with(
      "\r\n\r\nDiese Testmail bestätigt, dass die SMTP-Route \"relay\" funktioniert.\r\n"))
      << msg;
  EXPECT_EQ(reload(r).LastSentAt, now_);

  result_ = [](const orm::Context&) -> orm::Status {
    return orm::fail(orm::Error("smtp: kaputt"));
  };
  st = mailer->TestRoute(bg(), "admin@example.org", r.ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "smtp: kaputt");
  EXPECT_EQ(reload(r).LastError, "smtp: kaputt");

  sent_.clear();
  st = mailer->TestRoute(bg(), "admin@example.org", orm::NewID());
  ASSERT_FALSE(st);
  EXPECT_TRUE(orm::is(st.error(), repositories::ErrNotFound));
  EXPECT_TRUE(sent_.empty());
  auto rows = orm::Repo<domain::OutboundMail>(db()).Query(bg()).Count();
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, 0);
}

// The whole road through our client to the real server: exactly these bytes arrive.
TEST_P(MailerTest, DeliversThroughTheRealServer) {
  REQUIRE_SMTP_PEER();
  auto peer = testsupport::peerListener("PLAIN");
  domain::SmtpRoute r{.Name = "peer",
                      .Host = peer->host,
                      .Port = peer->port,
                      .TLSMode = "plain",
                      .Username = "pelorin-mailer",
                      .Password = testsupport::peerPassword(),
                      .FromAddress = "noreply@pelorin.example"};
  ASSERT_TRUE(repositories::SmtpRouteRepository(db()).Create(bg(), r));
  auto t = site("Bäckerei Süß", r.ID);
  const auto sub = submission(t);
  const std::string to = testsupport::uniqueRecipient();
  domain::OutboundMail m{.TenantID = t.ID,
                         .SubmissionID = sub,
                         .Recipient = to,
                         .ReplyTo = "kunde@example.net\r\nBcc: victim@example.org",
                         .Subject = "Neue Anfrage über das Formular",
                         .Body = "Name: Kunde\n.\n..zwei\r\nEnde\r",
                         .Confirmation = false};
  ASSERT_TRUE(repositories::OutboundRepository(db()).Enqueue(bg(), m));

  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  auto mailer =
      New(db(), repositories::TenantRepository(db()), repositories::SmtpRouteRepository(db()),
          repositories::OutboundRepository(db()), logging::Logger());
  mailer->SendPending(bg());
  EXPECT_EQ(reload(m).Status, "sent") << reload(m).LastError;

  auto got = testsupport::receivedFor(to);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].login, "pelorin-mailer");
  EXPECT_EQ(got[0].rcptTos, std::vector<std::string>{to});
  EXPECT_EQ(got[0].data,
            "From: =?utf-8?q?B=C3=A4ckerei_S=C3=BC=C3=9F?= <noreply@pelorin.example>\r\n"
            "To: " +
                to +
                "\r\n"
                "Reply-To: kunde@example.netBcc: victim@example.org\r\n"
                "Subject: =?utf-8?q?Neue_Anfrage_=C3=BCber_das_Formular?=\r\n"
                "Date: Mon, 02 Mar 2026 10:00:00 +0000\r\n"
                "Message-ID: <" +
                std::to_string(reload(m).CreatedAt.unixNano()) +  // the row's, on every attempt
                ".noreply@pelorin.example>\r\n"
                "MIME-Version: 1.0\r\n"
                "Content-Type: text/plain; charset=utf-8\r\n"
                "Content-Transfer-Encoding: 8bit\r\n"
                "Auto-Submitted: auto-generated\r\n"
                "\r\n"
                "Name: Kunde\r\n.\r\n..zwei\r\nEnde\r\n");
  auto events = eventsAfterReceived(t, sub);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data.at("Route"), "peer");
}

// Through our client to a scripted server, the row records what the server did: a mail
// answered 250 after the dot is sent once even though QUIT fails; a refused STARTTLS or a server
// that stops answering is a failed attempt to retry.
TEST_P(MailerTest, OutcomeOfTheDialogue) {
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(const std::string&)> script;
    std::string status;
    int64_t attempts;
    std::string error;  // prefix
  };
  const std::vector<Case> cases = {
      {"quit refused",
       [](const std::string& l) -> std::optional<std::string> {
         if (l == "QUIT") return "554 no\r\n";
         return std::nullopt;
       },
       "sent", 0, ""},
      {"starttls refused",
       [](const std::string& l) -> std::optional<std::string> {
         if (l == "STARTTLS") return "454 4.7.0 TLS not available\r\n";
         return std::nullopt;
       },
       "pending", 1, "starttls: 454 4.7.0 TLS not available"},
      {"stall after the data",
       [](const std::string& l) -> std::optional<std::string> {
         if (l == ".") return std::string();
         return std::nullopt;
       },
       "pending", 1, "smtp: 127.0.0.1:"},
      // PostgreSQL stores no such text: the refusal would be lost and the row sent again at once.
      {"refusal with broken bytes",
       [](const std::string& l) -> std::optional<std::string> {
         if (l.starts_with("RCPT")) return std::string("550 b\xff\0se\r\n", 11);
         return std::nullopt;
       },
       "pending", 1, "rcpt to: 550 b\uFFFD\uFFFDse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FakeSmtp fake(testsupport::willing(c.script));
    domain::SmtpRoute r{.Name = std::string("fake ") + c.name,
                        .Host = "127.0.0.1",
                        .Port = fake.port(),
                        .TLSMode = std::string(c.name) == "starttls refused" ? "starttls" : "plain",
                        .FromAddress = "noreply@example.org"};
    ASSERT_TRUE(repositories::SmtpRouteRepository(db()).Create(bg(), r));
    auto t = site(c.name, r.ID);
    auto m = queue(t, submission(t), false);
    auto mailer =
        New(db(), repositories::TenantRepository(db()), repositories::SmtpRouteRepository(db()),
            repositories::OutboundRepository(db()), logging::Logger(),
            Options{.Smtp = {.DialogueTimeout = 300ms}});
    mailer->SendPending(bg());
    auto got = reload(m);
    EXPECT_EQ(got.Status, c.status);
    EXPECT_EQ(got.Attempts, c.attempts);
    EXPECT_TRUE(got.LastError.starts_with(c.error)) << got.LastError;
    EXPECT_EQ(fake.received("MAIL"), c.name != std::string("starttls refused"));
    // Nothing goes out twice.
    mailer->SendPending(bg());
    int mails = 0;
    for (const auto& l : fake.lines()) mails += l.starts_with("MAIL FROM");
    EXPECT_LE(mails, 1);
  }
}

ORM_STORAGE_TESTS(MailerTest);

}  // namespace
}  // namespace mailer
