/*
 * Checks when the wait between passes ends, how the worker thread starts and stops with its handle
 * or context, how leases keep two instances apart and how heartbeats carry tenant changes over.
 * The thread tests use StartWorkers and wait for an effect, such as a projected event. The lease
 * and tenant tests build Worker objects and call processOnce themselves, the tenant ones with a
 * clock of their own, so that no real time has to pass. What Close leaves behind is read through a
 * new handle on the same database.
 */
#include "orm/worker/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "orm/worker/reactor.h"
#include "orm/worker/worker_state.h"
#include "orm/worker/worker_testing.h"

namespace orm {
namespace {

using namespace std::chrono_literals;
using testsupport::Tally;
using testsupport::TallyAdded;
using testsupport::Ticket;
using testsupport::TicketMoved;
using testsupport::TicketOpened;
using Clock = Worker::Clock;

TEST(AwaitPass, TickWakeAndEnd) {
  const Context bg = Context::Background();
  {
    SCOPED_TRACE("a tick that came during the pass is taken at once, the missed ones dropped");
    WakeQueue wake;
    const auto start = Clock::now();
    // The tick is 450 ms overdue. 450 / 200 gives 2 whole periods, so awaitPass moves it on by 3,
    // or 600 ms, to 150 ms after start. A slow run may skip more periods, so the checks ask only
    // for a later time on the same 200 ms grid.
    auto next = start - 450ms;
    const auto before = next;
    EXPECT_TRUE(detail::awaitPass(wake, bg, next));
    EXPECT_GT(next, start);
    EXPECT_EQ((next - before) % std::chrono::milliseconds(200), Clock::duration::zero());
  }
  {
    SCOPED_TRACE("a wake-up does not wait for the tick and takes the signal");
    WakeQueue wake;
    auto next = Clock::now() + 1h;
    EXPECT_TRUE(wake.signal());
    // One signal is already pending, so the second adds nothing: several appends before a pass
    // lead to one wake-up.
    EXPECT_FALSE(wake.signal());
    // The tick is an hour away, so only the signal can end this wait.
    EXPECT_TRUE(detail::awaitPass(wake, bg, next));
    EXPECT_FALSE(wake.take());
  }
  {
    SCOPED_TRACE("a stop ends the wait");
    WakeQueue wake;
    auto next = Clock::now() + 1h;
    auto [ctx, stop] = bg.withCancel();
    std::thread stopper([s = stop] { s->request_stop(); });
    // The stop may come before the wait or during it; both must give false, which ends the
    // worker's loop.
    EXPECT_FALSE(detail::awaitPass(wake, ctx, next));
    stopper.join();
  }
  {
    SCOPED_TRACE("so does the context's deadline");
    WakeQueue wake;
    auto next = Clock::now() + 1h;
    // awaitPass cuts its wait to the earlier of tick and deadline, then finds the context done.
    EXPECT_FALSE(detail::awaitPass(wake, bg.withTimeout(10ms), next));
  }
}

class WorkerThreadTest : public testsupport::WorkerTest {
 protected:
  // Opens a second handle on the same database, which counts as another instance with leases of
  // its own. Migrate is needed because processOnce does nothing on a handle that is not migrated.
  Result<std::unique_ptr<DB>> secondInstance() {
    auto other = database().open();
    if (!other) return other;
    registerModels(**other);
    if (auto st = Migrate(**other, bg()); !st) return fail(st.error());
    return other;
  }
};

TEST_P(WorkerThreadTest, ProjectsWhileRunningAndStopsOnClose) {
  ASSERT_TRUE(StartWorkers(db(), bg()));
  ASSERT_TRUE(StartWorkers(db(), bg()));  // already running: nothing more
  auto t = New<Ticket>(db());
  // Each round waits for its own event, so the thread must go on working after its first pass.
  for (int i = 0; i < 3; ++i) {
    auto pos = Append(*t, inA(), TicketOpened{"a"});
    ASSERT_TRUE(pos);
    auto st = waitForProjection(db(), bg(), model<Ticket>(), *pos, 1min);
    ASSERT_TRUE(st) << st.error().text();
  }
  ASSERT_TRUE(db().Close());

  // The worker was stopped before the instance was removed: nothing wrote its row again.
  auto other = database().open();
  ASSERT_TRUE(other);
  auto n = (*other)->q().queryRow(bg(), "SELECT COUNT(*) FROM tsrn_instances");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(std::get<int64_t>((*n)[0]), 0);
  // Close has given up the leases as well, so another instance need not wait for them to run out.
  n = (*other)->q().queryRow(bg(), "SELECT COUNT(*) FROM tsrn_leases");
  ASSERT_TRUE(n);
  EXPECT_EQ(std::get<int64_t>((*n)[0]), 0);
}

// Nothing would join a worker started once Close has begun: it would outlive the handle.
TEST_P(WorkerThreadTest, AClosedHandleStartsNoWorker) {
  struct Case {
    const char* name;
    std::function<void(DB&)> beforeClose;
  };
  // In the first case StartWorkers itself creates the worker state on the closed handle: the close
  // hook is refused and the constructor sets closed. In the other two the hook has already run
  // stop(), with and without a thread to join.
  for (const Case& c : {
           Case{"its worker state made only after Close", [](DB&) {}},
           Case{"its worker state made before", [](DB& d) { (void)backgroundOf(d); }},
           Case{"its worker stopped by Close",
                [](DB& d) { ASSERT_TRUE(StartWorkers(d, Context::Background())); }},
       }) {
    SCOPED_TRACE(c.name);
    auto other = database().open();
    ASSERT_TRUE(other);
    c.beforeClose(**other);
    ASSERT_TRUE((*other)->Close());
    auto st = StartWorkers(**other, bg());
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), ErrDBClosed)) << st.error().text();
    auto background = backgroundOf(**other);
    std::lock_guard lk(background->runMu);
    EXPECT_FALSE(background->thread.joinable());
  }
}

TEST_P(WorkerThreadTest, CloseDuringAPassLeavesNoHalfTransaction) {
  ASSERT_TRUE(db().q().exec(bg(), "CREATE TABLE seen (seq BIGINT PRIMARY KEY)"));
  std::promise<void> entered;
  // A promise can be set only once and a second set_value throws, so the flag guards against the
  // reactor being called again.
  std::atomic<bool> once{false};
  AddReactor<Tally>(
      db(), "slow", "*", [&](const Context& ctx, const CloudEvent& ev, Tx& tx) -> orm::Status {
        if (auto r = tx.q().exec(ctx, "INSERT INTO seen (seq) VALUES (?)", {ev.Sequence}); !r)
          return fail(r.error());
        if (!once.exchange(true)) entered.set_value();
        // Busy until the worker is told to stop; then it reports success all the same.
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lk(mu);
        // The predicate is never true, so only the stop request ends this wait.
        cv.wait(lk, ctx.stopToken(), [] { return false; });
        return {};
      });
  auto t = New<Tally>(db());
  ASSERT_TRUE(Append(*t, bg(), TallyAdded{1}));
  ASSERT_TRUE(StartWorkers(db(), bg()));
  // From here on the reactor has written its row in a transaction that is still open, so Close
  // arrives in the middle of the pass.
  entered.get_future().wait();
  ASSERT_TRUE(db().Close());

  auto other = database().open();
  ASSERT_TRUE(other);
  auto n = (*other)->q().queryRow(bg(), "SELECT COUNT(*) FROM seen");
  ASSERT_TRUE(n) << n.error().text();
  // Row and checkpoint must be undone together. A checkpoint without the row would lose the event,
  // and a row without the checkpoint would have it handled twice.
  EXPECT_EQ(std::get<int64_t>((*n)[0]), 0);
  auto cp = getCheckpoint(bg(), (*other)->q(), "view:slow", "local");
  ASSERT_TRUE(cp);
  EXPECT_EQ(*cp, 0);
}

TEST_P(WorkerThreadTest, TheEndOfItsContextStopsTheWorker) {
  auto [ctx, stop] = bg().withCancel();
  ASSERT_TRUE(StartWorkers(db(), ctx));
  auto t = New<Ticket>(db());
  auto pos = Append(*t, inA(), TicketOpened{"a"});
  ASSERT_TRUE(pos);
  // Shows that the worker was running before its context is ended.
  ASSERT_TRUE(waitForProjection(db(), bg(), model<Ticket>(), *pos, 1min));
  stop->request_stop();
  // A thread that has finished stays joinable until it is joined, so Close still has a join to do
  // here.
  ASSERT_TRUE(db().Close());
}

TEST_P(WorkerThreadTest, OnlyTheLeaseHolderWorks) {
  auto other = secondInstance();
  ASSERT_TRUE(other) << other.error().text();
  Worker theirs(**other);
  Worker ours(db());
  theirs.processOnce(bg());  // takes every lease first

  auto t = New<Ticket>(db());
  ASSERT_TRUE(Append(*t, inA(), TicketOpened{"a"}));
  // Our worker finds the model's lease taken and skips its projection, so the checkpoint does not
  // move until the holder's next pass.
  ours.processOnce(bg());
  EXPECT_EQ(checkpoint("projection:ticket"), 0);
  EXPECT_FALSE(ours.tryLease(bg(), "worker:es:ticket"));
  theirs.processOnce(bg());
  EXPECT_EQ(checkpoint("projection:ticket"), 1);
  // A lease that nobody holds is granted, so the refusal above was due to the other holder.
  EXPECT_TRUE(ours.tryLease(bg(), "worker:fresh"));
}

// Tenants created or archived by another instance: a new one is written for at once, an archived
// one refused from the next heartbeat on.
TEST_P(WorkerThreadTest, TenantsOfAnotherInstance) {
  auto other = secondInstance();
  ASSERT_TRUE(other) << other.error().text();
  std::atomic<int64_t> elapsed{0};
  // This clock stands still unless the test adds seconds, so a heartbeat falls due only when the
  // test wants one.
  Worker theirs(**other, backgroundOf(**other),
                [&] { return Clock::time_point(1h + std::chrono::seconds(elapsed.load())); });
  theirs.processOnce(bg());

  // Created after the other instance's heartbeat loaded its tenants, so the append there has to
  // find it without waiting for the next reload.
  auto created = db().tenants().Create(bg(), TenantRecord{.Name = "neu"});
  ASSERT_TRUE(created) << created.error().text();
  const Context ctx = WithTenant(bg(), created->ID);
  auto t = New<Ticket>(**other);
  auto first = Append(*t, ctx, TicketOpened{"a"});
  ASSERT_TRUE(first) << first.error().text();
  // Also inside a transaction, whose handle reads the tenant.
  ASSERT_TRUE((*other)->Tx(bg(), [&](Tx& tx) -> Status {
    auto inTx = New<Ticket>(tx);
    auto r = Append(*inTx, ctx, TicketOpened{"b"});
    if (!r) return fail(r.error());
    return {};
  }));
  // A tenant nobody created is still refused.
  auto stray = New<Ticket>(**other);
  EXPECT_TRUE(
      is(Append(*stray, WithTenant(bg(), NewID()), TicketOpened{"x"}).error(), ErrTenantInactive));

  ASSERT_TRUE(db().tenants().Archive(bg(), created->ID));
  // A heartbeat is skipped only while less than 5 s have passed, so exactly 5 is enough.
  elapsed += 5;  // the next heartbeat is due
  theirs.processOnce(bg());
  auto late = Append(*t, ctx, TicketMoved{"c"});
  ASSERT_FALSE(late);
  EXPECT_TRUE(is(late.error(), ErrTenantInactive)) << late.error().text();
}

// The heartbeat's reload of the tenant cache has no caller to tell; it tells the report, once per
// failed heartbeat, and not when the worker is being stopped.
TEST_P(WorkerThreadTest, AFailedTenantReloadIsReported) {
  auto other = secondInstance();
  ASSERT_TRUE(other) << other.error().text();
  std::vector<std::string> reports;
  (*other)->tenants().onRefreshFailure([&](const Error& e) { reports.push_back(e.text()); });
  std::atomic<int64_t> elapsed{0};
  Worker theirs(**other, backgroundOf(**other),
                [&] { return Clock::time_point(1h + std::chrono::seconds(elapsed.load())); });
  theirs.processOnce(bg());
  EXPECT_TRUE(reports.empty());

  // With the table gone under its name, the reload of the tenant cache fails from here on.
  ASSERT_TRUE(db().q().exec(bg(), "ALTER TABLE tsrn_tenants RENAME TO tsrn_tenants_away"));
  elapsed += 5;
  theirs.processOnce(bg());
  EXPECT_EQ(reports.size(), 1u);
  elapsed += 5;
  auto [ended, stop] = bg().withCancel();
  stop->request_stop();
  // A pass sends its heartbeat before it looks at the context, so the reload is still tried, but
  // its failure under a stopped context is not reported.
  theirs.processOnce(ended);
  EXPECT_EQ(reports.size(), 1u);

  (*other)->tenants().onRefreshFailure(nullptr);
  // The handler is gone, so this failure reaches nobody. It had to be removed before the end of
  // the test, because it refers to reports, which is destroyed before the handle.
  elapsed += 5;
  theirs.processOnce(bg());
  EXPECT_EQ(reports.size(), 1u);
  ASSERT_TRUE(db().q().exec(bg(), "ALTER TABLE tsrn_tenants_away RENAME TO tsrn_tenants"));
}

ORM_STORAGE_TESTS(WorkerThreadTest);

}  // namespace
}  // namespace orm
