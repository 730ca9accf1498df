#include "internal/worker/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <thread>

#include "internal/storage/repositories/repository_testing.h"
#include "internal/testsupport/log_testing.h"
#include "orm/crud/repo.h"

namespace worker {
namespace {

// Log texts are asserted in English, whatever the machine's locale.
[[maybe_unused]] const bool kEnglish = ::setenv("LC_ALL", "C", 1) == 0;

using namespace std::chrono_literals;
using repositories::testsupport::at;

using testsupport::SharedOutput;

// A manual clock that also tells how many tasks wait on it: time moved before a task first
// reads it would shift that task's ticks.
class CountingClock final : public orm::Clock {
 public:
  orm::Time now() const override { return clock_.now(); }
  SteadyPoint steady() const override { return clock_.steady(); }
  bool sleepUntil(const orm::Context& ctx, SteadyPoint t) const override {
    ++waiting_;
    const bool reached = clock_.sleepUntil(ctx, t);
    --waiting_;
    return reached;
  }
  int waiting() const { return waiting_; }
  void advance(orm::Duration d) { clock_.advance(d); }

 private:
  orm::ManualClock clock_;
  mutable std::atomic<int> waiting_ = 0;
};

// Waits for something another task does; fails the test after a generous bound.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class RunnerTest : public repositories::testsupport::RepositoryTest {
 protected:
  domain::OutboundMail queue(const domain::Tenant& t, std::string status) {
    domain::OutboundMail m{.TenantID = t.ID,
                           .SubmissionID = orm::NewID(),
                           .Recipient = "to@example.org",
                           .Subject = "s",
                           .Body = "b",
                           .Confirmation = true,
                           .Status = std::move(status)};
    auto st = repositories::OutboundRepository(db()).Enqueue(bg(), m);
    EXPECT_TRUE(st) << st.error().text();
    return m;
  }
  bool exists(const domain::OutboundMail& m) {
    auto n = orm::Repo<domain::OutboundMail>(db()).Query(bg()).Where(orm::Eq("ID", m.ID)).Count();
    EXPECT_TRUE(n) << n.error().text();
    return n && *n == 1;
  }
  domain::Tenant site(std::string name) {
    auto t = tenant(std::move(name));
    auto rec = db().tenants().Create(bg(), orm::TenantRecord{.ID = t.OrmTenantID, .Name = t.Name});
    EXPECT_TRUE(rec) << rec.error().text();
    return t;
  }

  std::unique_ptr<mailer::Mailer> mailer(std::atomic<int>& sends) {
    mailer::Options o;
    o.Send = [&sends](const orm::Context&, const domain::SmtpRoute&, std::string_view,
                      std::string_view) {
      ++sends;
      return orm::Status{};
    };
    return mailer::New(db(), repositories::TenantRepository(db()),
                       repositories::SmtpRouteRepository(db()),
                       repositories::OutboundRepository(db()), logging::Logger(), std::move(o));
  }

  std::unique_ptr<Runner> runner(mailer::Mailer& m, std::ostream& log, Options o = {}) {
    // Nothing listens on port 1: the refresh fails at once.
    auto rep = reputation::New(
        {.IPToAS = "http://127.0.0.1:1/asn.tsv.gz", .Tor = "http://127.0.0.1:1/tor"});
    return New(db(), m, repositories::TenantRepository(db()), repositories::NonceRepository(db()),
               repositories::OutboundRepository(db()), rep,
               logging::Logger(log, logging::Level::Debug), std::move(o));
  }
};

// Finished rows older than seven days go, pending rows stay however old; each tenant's expired
// nonces go, live ones and other tenants' stay.
TEST_P(RunnerTest, Cleanup) {
  const orm::Time now = at("2026-03-10T12:00:00Z");
  clock_.set(now);
  auto a = site("a");
  auto b = site("b");
  auto oldSent = queue(a, "sent");
  auto oldFailed = queue(a, "failed");
  auto oldPending = queue(a, "pending");
  auto recentSent = queue(a, "sent");
  backdate<domain::OutboundMail>(oldSent.ID, now.add(-8 * 24h));
  backdate<domain::OutboundMail>(oldFailed.ID, now.add(-7 * 24h - 1s));
  backdate<domain::OutboundMail>(oldPending.ID, now.add(-8 * 24h));
  backdate<domain::OutboundMail>(recentSent.ID, now.add(-6 * 24h));

  auto nonces = repositories::NonceRepository(db());
  for (const auto& [t, value, expires] :
       std::vector<std::tuple<domain::Tenant, std::string, orm::Time>>{
           {a, "a-expired", now.add(-1s)},
           {a, "a-live", now.add(1min)},
           {b, "b-expired-1", now.add(-1h)},
           {b, "b-expired-2", now.add(-2h)},
           {b, "b-live", now.add(10min)}}) {
    ASSERT_TRUE(nonces.Consume(bg().withTenant(t.OrmTenantID), value, expires));
  }

  std::atomic<int> sends = 0;
  auto m = mailer(sends);
  std::ostringstream log;
  runner(*m, log)->cleanup(bg());

  EXPECT_FALSE(exists(oldSent));
  EXPECT_FALSE(exists(oldFailed));
  EXPECT_TRUE(exists(oldPending));
  EXPECT_TRUE(exists(recentSent));
  // Consuming again succeeds exactly for the nonces that were removed.
  for (const auto& [t, value, removed] :
       std::vector<std::tuple<domain::Tenant, std::string, bool>>{{a, "a-expired", true},
                                                                  {a, "a-live", false},
                                                                  {b, "b-expired-1", true},
                                                                  {b, "b-expired-2", true},
                                                                  {b, "b-live", false}}) {
    auto st = nonces.Consume(bg().withTenant(t.OrmTenantID), value, now.add(1h));
    EXPECT_EQ(st.has_value(), removed) << value;
  }
  const std::string out = log.str();
  EXPECT_NE(out.find("level=DEBUG msg=\"queue cleanup\" deleted=2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("level=DEBUG msg=\"nonce cleanup\" tenant=a deleted=1\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("level=DEBUG msg=\"nonce cleanup\" tenant=b deleted=2\n"), std::string::npos)
      << out;

  // Nothing left to remove: no lines.
  std::ostringstream quiet;
  runner(*m, quiet)->cleanup(bg());
  EXPECT_EQ(quiet.str(), "");
}

// The three tasks on a clock the test moves: the refresh at once, the queue after 15 s, the
// clean-up after an hour; stopping ends all three.
TEST_P(RunnerTest, StartRunsTheJobsOnTheirTicks) {
  route("shared", true);
  auto t = site("a");
  auto pending = queue(t, "pending");
  auto old = queue(t, "sent");
  backdate<domain::OutboundMail>(old.ID, orm::Time::now().add(-8 * 24h));

  std::atomic<int> sends = 0;
  auto m = mailer(sends);
  SharedOutput out;
  std::ostream log(&out);
  CountingClock clock;
  auto r = runner(*m, log, Options{.Clock = &clock});
  r->Start(bg());

  EXPECT_TRUE(eventually([&] {
    return out.text().find("level=WARN msg=\"reputation refresh at startup\"") != std::string::npos;
  })) << out.text();
  ASSERT_TRUE(eventually([&] { return clock.waiting() == 3; }));
  EXPECT_EQ(sends, 0);
  clock.advance(14s);
  clock.advance(1s);
  EXPECT_TRUE(eventually([&] { return sends == 1; }));
  EXPECT_TRUE(exists(old));

  clock.advance(1h);
  EXPECT_TRUE(eventually([&] { return !exists(old); }));
  clock.advance(24h);
  EXPECT_TRUE(eventually([&] {
    return out.text().find("level=WARN msg=\"reputation refresh\"") != std::string::npos;
  })) << out.text();

  r->Stop();
  EXPECT_EQ(sends, 1);
}

// The root context ends the tasks too.
TEST_P(RunnerTest, EndsWithTheContext) {
  std::atomic<int> sends = 0;
  auto m = mailer(sends);
  SharedOutput out;
  std::ostream log(&out);
  auto r = runner(*m, log);
  auto [ctx, stop] = bg().withCancel();
  r->Start(ctx);
  stop->request_stop();
  r->Stop();  // joins; returns because the tasks have ended
  EXPECT_EQ(sends, 0);
}

// Without a clock of its own the runner ticks on the handle's, which the test moves: the hourly
// clean-up comes without waiting an hour.
TEST_P(RunnerTest, TicksOnTheHandlesClock) {
  auto t = site("a");
  auto old = queue(t, "sent");
  backdate<domain::OutboundMail>(old.ID, clock_.now().add(-8 * 24h));
  std::atomic<int> sends = 0;
  auto m = mailer(sends);
  std::ostringstream log;
  auto r = runner(*m, log);
  r->Start(bg());
  // Moved again until the task waits on the clock: a move before it first reads the clock only
  // shifts its ticks.
  EXPECT_TRUE(eventually([&] {
    clock_.advance(1h);
    return !exists(old);
  }));
  r->Stop();
}

// The background worker retries a failed reload of the tenant cache on every pass while the
// database is away: one line per minute through the throttle, and none once the runner stopped.
TEST_P(RunnerTest, FailedTenantReloadsAreLoggedThroughTheThrottle) {
  std::atomic<int> sends = 0;
  auto m = mailer(sends);
  SharedOutput out;
  std::ostream log(&out);
  auto r = runner(*m, log);
  r->Start(bg());
  auto lines = [&](std::string_view what) {
    const std::string text = out.text();
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const std::string failed = "level=WARN msg=\"worker: reloading the tenant cache failed\" error=";
  auto rename = [&](const char* from, const char* to) {
    ASSERT_TRUE(db().q().exec(bg(), fmt::format("ALTER TABLE {} RENAME TO {}", from, to)));
  };

  db().tenants().refresh(bg());
  EXPECT_EQ(lines(failed), 0);
  rename("tsrn_tenants", "tsrn_tenants_away");
  for (int i = 0; i < 3; ++i) db().tenants().refresh(bg());
  EXPECT_EQ(lines(failed), 1) << out.text();
  clock_.advance(1min);
  db().tenants().refresh(bg());
  EXPECT_EQ(lines(failed), 2) << out.text();
  EXPECT_EQ(
      lines("msg=\"similar messages summarised\" message=\"worker: reloading the tenant cache "
            "failed\" key=tenant-reload suppressed="),
      1)
      << out.text();

  r->Stop();
  clock_.advance(1min);
  db().tenants().refresh(bg());
  EXPECT_EQ(lines(failed), 2) << out.text();
  rename("tsrn_tenants_away", "tsrn_tenants");
}

// A runner stopped before it goes touches the handle no more (it may be gone by then): a runner
// started on it meanwhile keeps its report.
TEST_P(RunnerTest, AStoppedRunnerLeavesTheNextOnesReport) {
  std::atomic<int> sends = 0;
  auto m = mailer(sends);
  std::ostringstream firstLog;
  SharedOutput out;
  std::ostream nextLog(&out);
  auto first = runner(*m, firstLog);
  first->Start(bg());
  first->Stop();
  auto next = runner(*m, nextLog);
  next->Start(bg());
  first.reset();

  ASSERT_TRUE(db().q().exec(bg(), "ALTER TABLE tsrn_tenants RENAME TO tsrn_tenants_away"));
  db().tenants().refresh(bg());
  ASSERT_TRUE(db().q().exec(bg(), "ALTER TABLE tsrn_tenants_away RENAME TO tsrn_tenants"));
  EXPECT_NE(out.text().find("msg=\"worker: reloading the tenant cache failed\""), std::string::npos)
      << out.text();
  next->Stop();
}

ORM_STORAGE_TESTS(RunnerTest);

}  // namespace
}  // namespace worker
