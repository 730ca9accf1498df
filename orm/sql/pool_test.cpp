/*
 * Runs the pool on fake connections that only count what happens to them, so tests can tell from
 * outside whether it opened, reused, closed, committed or rolled back. A statement "break" makes a
 * connection unusable and failNext makes a connect fail, which reaches the error paths without a
 * database. Waiters mostly run on other threads, because the pool refuses a thread that already
 * holds all its connections. Sleeps and latches arrange particular meetings of threads; the stress
 * tests repeat many rounds and check totals.
 */
#include "orm/sql/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

namespace orm {
namespace {

using namespace std::chrono_literals;

// Atomic because connections are opened and closed on whichever thread acquires, gives back or
// cleans.
struct Counters {
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<int> rollbacks{0};
  std::atomic<int> commits{0};
};

class FakeCursor final : public Cursor {
 public:
  explicit FakeCursor(int rows) : left_(rows) {}
  ColumnNames columns() override {
    return std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"n"});
  }
  Result<bool> next(std::vector<Value>& row) override {
    if (left_ == 0) return false;
    // Counts down: a cursor of 2 rows yields 2, then 1, then reports the end.
    row = {Value{int64_t{left_--}}};
    return true;
  }

 private:
  int left_;
};

// Keeps a reference to the counters, so these must outlive the pool and every lease.
class FakeConn final : public Conn {
 public:
  explicit FakeConn(Counters& c) : c_(c) { ++c_.opened; }
  ~FakeConn() override { ++c_.closed; }
  Result<int64_t> exec(const Context&, std::string_view sql, const Args&) override {
    // The statement itself still succeeds. The pool asks reusable() only when the connection comes
    // back, and closes it then.
    if (sql == "break") reusable_ = false;
    return 1;
  }
  Result<std::unique_ptr<Cursor>> query(const Context&, std::string_view, const Args&) override {
    return std::unique_ptr<Cursor>(std::make_unique<FakeCursor>(2));
  }
  Status begin(const Context&) override { return {}; }
  Status commit() override {
    ++c_.commits;
    return {};
  }
  Status rollback() override {
    ++c_.rollbacks;
    return {};
  }
  bool reusable() const override { return reusable_; }
  // Constant, so a TxConn here ends only by commit, rollback or destruction, not because the
  // database ended the transaction.
  bool inTx() const override { return true; }

 private:
  Counters& c_;
  bool reusable_ = true;
};

class PoolTest : public ::testing::Test {
 protected:
  // The connector captures the fixture, so a pool must be gone before the fixture is; tests hold
  // it in a local. The default idle time of zero means no cleaner thread and connections that stay
  // open.
  std::unique_ptr<Pool> makePool(int maxOpen, std::chrono::nanoseconds idle = {}) {
    return std::make_unique<Pool>(PoolConfig{maxOpen, idle},
                                  [this](const Context&) -> Result<std::unique_ptr<Conn>> {
                                    // The exchange uses the flag up in one step, so one setting
                                    // fails a single connect even when several threads connect at
                                    // once.
                                    if (failNext.exchange(false)) return failf("connect failed");
                                    return std::unique_ptr<Conn>(std::make_unique<FakeConn>(c));
                                  });
  }
  // Runs an acquire on another thread (a waiter that is not the holder).
  static std::future<Result<Pool::Lease>> acquireElsewhere(Pool& p, Context ctx) {
    // The lease travels back through the future but still counts as held by the thread that
    // acquired it. The context is copied, since callers pass temporaries.
    return std::async(std::launch::async, [&p, ctx] { return p.acquire(ctx); });
  }
  // Acquires on another thread and lets go at once, as a statement does.
  static std::future<Status> useElsewhere(Pool& p, Context ctx) {
    // The lease is destroyed before the future becomes ready, so after get() the connection is
    // already back in the pool.
    return std::async(std::launch::async, [&p, ctx]() -> Status {
      auto l = p.acquire(ctx);
      if (!l) return fail(l.error());
      return {};
    });
  }

  Counters c;
  std::atomic<bool> failNext{false};
};

TEST_F(PoolTest, WaitsForAFreeConnectionUntilTheContextEnds) {
  auto pool = makePool(2);
  auto a = pool->acquire(Context::Background());
  auto b = pool->acquire(Context::Background());
  ASSERT_TRUE(a && b);

  // Both connections belong to the test's thread, so another thread is not refused but waits out
  // its 50ms.
  auto timedOut = acquireElsewhere(*pool, Context::Background().withTimeout(50ms)).get();
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(is(timedOut.error(), ErrDeadlineExceeded));

  auto [ctx, cancel] = Context::Background().withCancel();
  auto cancelled = acquireElsewhere(*pool, ctx);
  // Gives the waiter time to fall asleep, so that the stop request has to wake it. If it is late,
  // it finds its context already cancelled and ends with the same error.
  std::this_thread::sleep_for(20ms);
  cancel->request_stop();
  auto r = cancelled.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled));

  auto waiting = acquireElsewhere(*pool, Context::Background());
  a->release();
  EXPECT_TRUE(waiting.get());
  // The waiter got the returned connection; a third was not opened.
  EXPECT_EQ(c.opened, 2);
  EXPECT_EQ(pool->openConnections(), 2);
}

// A give-back wakes a single waiter; one that gives up at that moment must pass the wake-up on, or
// the connection lies idle while another thread sleeps beside it.
TEST_F(PoolTest, AGiveBackReachesAWaiterAlsoWhenAnotherGivesUpMeanwhile) {
  auto pool = makePool(1);
  for (int round = 0; round < 300; ++round) {
    auto held = pool->acquire(Context::Background());
    // Moves the give-back from round to round: 300us in round 0, 323us in round 1, up to 967us in
    // round 29, then again from the start. The quitters' deadlines lie 40us before, at and 40us
    // after it, for round 0 at 260, 300 and 340us, so some give up close to the wake-up.
    ASSERT_TRUE(held);
    // Quitters queue first and give up around the moment of the give-back.
    const auto at = std::chrono::microseconds(300 + 23 * (round % 30));
    std::vector<std::future<Result<Pool::Lease>>> quitters;
    for (auto d : {-40, 0, 40})
      quitters.push_back(acquireElsewhere(
          *pool, Context::Background().withTimeout(at + std::chrono::microseconds(d))));
    // Lets the quitters queue before the stayer, as the longest waiter is the likelier one to be
    // woken.
    std::this_thread::sleep_for(100us);
    // A lost wake-up would leave this one asleep until its 5s are over, and the round would fail.
    auto stayer = acquireElsewhere(*pool, Context::Background().withTimeout(5s));
    std::this_thread::sleep_for(at - 100us);
    held->release();
    // A quitter may still win the race; whatever it got is given back here.
    for (auto& q : quitters) (void)q.get();
    auto r = stayer.get();
    ASSERT_TRUE(r) << "round " << round << ": " << r.error().text();
  }
}

// Threads taking turns on one connection, some of them giving up early: every patient one gets
// it, and the connection is back in the pool at the end.
TEST_F(PoolTest, ManyThreadsShareOneConnection) {
  auto pool = makePool(1);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      // Threads 0, 3, 6 and 9 give up after 50us; for the other eight a failed acquire is an
      // error.
      const bool impatient = t % 3 == 0;
      for (int i = 0; i < 300; ++i) {
        auto ctx = Context::Background().withTimeout(impatient ? std::chrono::microseconds(50)
                                                               : std::chrono::microseconds(10s));
        auto l = pool->acquire(ctx);
        if (!l) {
          if (!impatient) ++failures;
          continue;
        }
        // A count other than zero before the increment means another thread has the only
        // connection too.
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::yield();
        // Must come before the lease goes at the end of the round; otherwise the next holder could
        // see the old count and report a false overlap.
        inside.fetch_sub(1);
      }
    });
  }
  // Joins the threads, so the counters are final when read.
  threads.clear();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(c.opened, 1);
  EXPECT_EQ(pool->idleConnections(), 1);
}

// Waiters asleep on a one-connection pool hear of every way the connection frees up; none may
// sleep on to its deadline.
TEST_F(PoolTest, SleepingWaitersHearOfEveryWayTheConnectionFrees) {
  const Context bg = Context::Background();
  // The three numbers say how the four waiters end and add up to four. Giving back one connection
  // wakes a single waiter, so the rest are served only if each in turn passes the connection or
  // slot on. With one failed connect, the failing waiter must free its slot and wake the next,
  // which gives 3 and 1.
  struct Case {
    std::string name;
    std::function<void(Pool&, Pool::Lease&)> act;
    int ok, connectFailed, closed;
  } cases[] = {
      {"given back", [](Pool&, Pool::Lease& l) { l.release(); }, 4, 0, 0},
      {"given back broken",
       [&](Pool&, Pool::Lease& l) {
         ASSERT_TRUE(l->exec(bg, "break", {}));
         l.release();
       },
       4, 0, 0},
      {"given back broken, the next connect fails",
       [&](Pool&, Pool::Lease& l) {
         ASSERT_TRUE(l->exec(bg, "break", {}));
         // Set before the release, so the first waiter to use the freed slot meets the failure.
         failNext = true;
         l.release();
       },
       3, 1, 0},
      {"pool closed",
       [](Pool& p, Pool::Lease& l) {
         // Closes while the connection is still lent: the waiters must end without it coming back
         // to the pool first.
         ASSERT_TRUE(p.close());
         l.release();
       },
       0, 0, 4},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto pool = makePool(1);
    auto held = pool->acquire(bg);
    ASSERT_TRUE(held);
    std::vector<std::future<Status>> waiters;
    // The deadline turns a missed wake-up into an unexpected error below instead of a test that
    // hangs.
    for (int i = 0; i < 4; ++i) waiters.push_back(useElsewhere(*pool, bg.withTimeout(5s)));
    std::this_thread::sleep_for(50ms);  // asleep by now; a late one only finds the pool as it is
    tc.act(*pool, *held);
    int ok = 0, connectFailed = 0, closed = 0;
    for (auto& w : waiters) {
      auto st = w.get();
      if (st)
        ++ok;
      else if (st.error().text() == "connect failed")
        ++connectFailed;
      else if (is(st.error(), ErrDBClosed))
        ++closed;
      else
        ADD_FAILURE() << st.error().text();
    }
    EXPECT_EQ(ok, tc.ok);
    EXPECT_EQ(connectFailed, tc.connectFailed);
    EXPECT_EQ(closed, tc.closed);
  }
}

// Two connections shared by many threads while everything happens at once: connections break,
// connects fail, idle ones expire, waiters give up or are cancelled. Patient threads always get a
// connection, never more than two are lent, and no slot is lost.
TEST_F(PoolTest, ManyThreadsShareTwoConnectionsThatBreakExpireAndFailToOpen) {
  // An idle time this short keeps the cleaner at work alongside the threads.
  auto pool = makePool(2, 200us);
  std::atomic<int> inside{0}, overlaps{0}, failures{0}, served{0};
  std::atomic<bool> done{false};
  std::mutex mu;
  std::vector<std::shared_ptr<std::stop_source>> cancels;  // guarded by mu
  std::jthread canceller([&] {
    while (!done) {
      {
        std::lock_guard lk(mu);
        for (auto& s : cancels) s->request_stop();
        cancels.clear();
      }
      std::this_thread::sleep_for(30us);
    }
  });
  std::vector<std::jthread> threads;
  // The remainder of t by 4 sets the temper: 0 gives up after 50us, 1 is cancelled from outside, 2
  // and 3 are patient. That makes six patient threads.
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        Context ctx = Context::Background().withTimeout(5s);
        if (t % 4 == 0) ctx = Context::Background().withTimeout(50us);
        if (t % 4 == 1) {
          auto [c, src] = Context::Background().withCancel();
          ctx = c;
          std::lock_guard lk(mu);
          cancels.push_back(src);
        }
        // Happens at 0, 25, up to 275, so at most 12 connects fail; the failure may hit any
        // thread, not just this one.
        if (t == 2 && i % 25 == 0) failNext = true;
        auto l = pool->acquire(ctx);
        if (!l) {
          // A connect made to fail is the one error a patient thread may see.
          if (t % 4 >= 2 && l.error().text() != "connect failed") ++failures;
          continue;
        }
        ++served;
        // Two may be inside at once; a previous count of 2 makes this the third.
        if (inside.fetch_add(1) >= 2) ++overlaps;
        if (i % 17 == 0) (void)(*l)->exec(ctx, "break", {});
        std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  }
  threads.clear();
  // Only after the workers are joined: the contexts of the cancelled group have no deadline, so
  // cancelling goes on as long as one may wait.
  done = true;
  canceller.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(overlaps, 0);
  // Six patient threads of 300 rounds make 1800, less 12, so at least 1788; what the impatient
  // ones got comes on top.
  EXPECT_GE(served, 6 * 300 - 12);  // the patient ones, less the connects made to fail
  EXPECT_EQ(pool->openConnections(), pool->idleConnections());
  ASSERT_TRUE(pool->close());
  EXPECT_EQ(pool->openConnections(), 0);
  // close() joins the cleaner first, so connections it was still closing are counted as well.
  EXPECT_EQ(c.opened, c.closed);
}

// Threads taking turns on one connection (sleeping or still looking) all end with ErrDBClosed
// when the pool closes, not at their deadlines.
TEST_F(PoolTest, CloseEndsEveryWaiter) {
  auto pool = makePool(1);
  // Eight workers and the test's own thread, so none begins before all are ready.
  std::latch started(9);
  std::vector<std::future<Status>> threads;
  for (int t = 0; t < 8; ++t) {
    threads.push_back(std::async(std::launch::async, [&]() -> Status {
      started.arrive_and_wait();
      // Leaves only through a failed acquire, so each thread reports the error that stopped it.
      while (true) {
        auto l = pool->acquire(Context::Background().withTimeout(5s));
        if (!l) return fail(l.error());
        std::this_thread::yield();
      }
    }));
  }
  started.arrive_and_wait();
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(pool->close());
  for (auto& t : threads) {
    auto st = t.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), ErrDBClosed)) << st.error().text();
  }
  // All threads have returned, so a connection lent at the moment of closing has come back and
  // been closed too.
  EXPECT_EQ(pool->openConnections(), 0);
  EXPECT_EQ(c.opened, c.closed);
}

// The refusal is only for a caller that holds every connection: one still being opened by
// another thread, or held there, is worth waiting for.
TEST_F(PoolTest, WaitsWhenAnotherThreadHoldsOrOpensAConnection) {
  // The first latch tells that the second connect has begun, the other keeps it from finishing.
  std::latch connecting(1), proceed(1);
  std::atomic<int> calls{0};
  Pool pool(PoolConfig{2, {}}, [&](const Context&) -> Result<std::unique_ptr<Conn>> {
    if (++calls == 2) {
      connecting.count_down();
      proceed.wait();
    }
    return std::unique_ptr<Conn>(std::make_unique<FakeConn>(c));
  });
  auto mine = pool.acquire(Context::Background());
  ASSERT_TRUE(mine);
  auto other = acquireElsewhere(pool, Context::Background());
  // From here both slots are taken but only one has a holder. That difference is what makes the
  // next acquire wait and time out rather than be refused.
  connecting.wait();
  auto whileOpening = pool.acquire(Context::Background().withTimeout(30ms));
  // Before any check, so that the other thread can finish however the acquire ended.
  proceed.count_down();
  EXPECT_FALSE(whileOpening);
  if (!whileOpening) {
    EXPECT_TRUE(is(whileOpening.error(), ErrDeadlineExceeded)) << whileOpening.error().text();
  }
  auto theirs = other.get();
  ASSERT_TRUE(theirs);
  auto waiting = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(20ms);
    // Given back by a third thread; the pool strikes out the holder recorded at acquire, not the
    // thread that releases.
    theirs->release();
  });
  // One connection is held here and one under another thread's id, so waiting is allowed and ends
  // with the release.
  auto second = pool.acquire(Context::Background().withTimeout(5s));
  EXPECT_TRUE(second) << second.error().text();
  waiting.get();
}

TEST_F(PoolTest, RefusesAnAcquireThatOnlyTheCallerCouldSatisfy) {
  auto pool = makePool(1);
  auto held = pool->acquire(Context::Background());
  ASSERT_TRUE(held);
  // Has no deadline: without the refusal this thread would wait for itself forever.
  auto again = pool->acquire(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), ErrPoolHeldByCaller));
}

TEST_F(PoolTest, RowsHoldTheirConnectionUntilRead) {
  auto pool = makePool(1);
  auto rows = pool->query(Context::Background(), "q");
  ASSERT_TRUE(rows);
  EXPECT_EQ(pool->idleConnections(), 0);
  // The unread rows keep the only connection, so another thread runs into its deadline.
  EXPECT_FALSE(acquireElsewhere(*pool, Context::Background().withTimeout(20ms)).get());
  int n = 0;
  while (rows->next()) ++n;
  EXPECT_TRUE(rows->err());
  EXPECT_EQ(n, 2);
  // The rows object still exists; reading to the end was enough to give the connection back.
  EXPECT_EQ(pool->idleConnections(), 1);
}

TEST_F(PoolTest, ClosesConnectionsThatCannotBeReused) {
  auto pool = makePool(1);
  // The lease ends inside exec, so the broken connection is already closed when the call returns.
  ASSERT_TRUE(pool->exec(Context::Background(), "break"));
  EXPECT_EQ(c.closed, 1);
  EXPECT_EQ(pool->openConnections(), 0);
  ASSERT_TRUE(pool->exec(Context::Background(), "ok"));
  EXPECT_EQ(c.opened, 2);
}

TEST_F(PoolTest, AFailedConnectFreesItsSlot) {
  auto pool = makePool(1);
  failNext = true;
  auto r = pool->exec(Context::Background(), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "connect failed");
  EXPECT_EQ(pool->openConnections(), 0);
  // If the failed connect had kept its slot, the pool of one would look full with no holder, and
  // this call would wait without end.
  EXPECT_TRUE(pool->exec(Context::Background(), "x"));
}

TEST_F(PoolTest, ClosesIdleConnectionsAfterTheIdleTime) {
  auto pool = makePool(3, 1ms);
  {
    // Both are held at the same time, so two connections are opened instead of one used twice.
    auto a = pool->acquire(Context::Background());
    auto b = pool->acquire(Context::Background());
    ASSERT_TRUE(a && b);
  }
  // Polls for up to 500 times 10ms, about 5s, and stops as soon as the cleaner has done its work.
  for (int i = 0; i < 500 && pool->openConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool->openConnections(), 0);
  EXPECT_EQ(c.closed, 2);
}

TEST_F(PoolTest, KeepsIdleConnectionsWithoutIdleTime) {
  auto pool = makePool(1);
  ASSERT_TRUE(pool->exec(Context::Background(), "x"));
  ASSERT_TRUE(pool->exec(Context::Background(), "x"));
  // The second statement ran on the connection the first gave back.
  EXPECT_EQ(c.opened, 1);
  EXPECT_EQ(pool->idleConnections(), 1);
}

TEST_F(PoolTest, CloseEndsTheIdleAndLaterTheLentConnections) {
  auto pool = makePool(2);
  auto lent = pool->acquire(Context::Background());
  ASSERT_TRUE(pool->exec(Context::Background(), "x"));  // leaves one idle
  ASSERT_TRUE(lent);
  ASSERT_TRUE(pool->close());
  EXPECT_EQ(c.closed, 1);
  // Giving back to a closed pool closes the connection instead of keeping it idle.
  lent->release();
  EXPECT_EQ(c.closed, 2);
  auto after = pool->acquire(Context::Background());
  ASSERT_FALSE(after);
  EXPECT_TRUE(is(after.error(), ErrDBClosed));
}

TEST_F(PoolTest, TransactionEndsItsRowsAndRefusesLaterStatements) {
  auto pool = makePool(1);
  auto tx = pool->begin(Context::Background());
  ASSERT_TRUE(tx);
  auto rows = (*tx)->query(Context::Background(), "q");
  ASSERT_TRUE(rows);
  // Reads one of two rows, so the cursor is still open when the commit comes.
  ASSERT_TRUE(rows->next());
  ASSERT_TRUE((*tx)->commit());
  // The remaining row is no longer delivered: the commit dropped the inner cursor, and the rows
  // end with an error rather than as if read through.
  EXPECT_FALSE(rows->next());
  ASSERT_FALSE(rows->err());
  EXPECT_TRUE(is(rows->err().error(), ErrTxDone));
  auto late = (*tx)->exec(Context::Background(), "x");
  ASSERT_FALSE(late);
  EXPECT_TRUE(is(late.error(), ErrTxDone));
  // The commit gave the connection back although the transaction object and its rows still exist.
  EXPECT_EQ(pool->idleConnections(), 1);
}

TEST_F(PoolTest, AnAbandonedTransactionRollsBack) {
  auto pool = makePool(1);
  {
    auto tx = pool->begin(Context::Background());
    ASSERT_TRUE(tx);
  }
  // Leaving the scope without a commit rolls back once, and the connection can be used again.
  EXPECT_EQ(c.rollbacks, 1);
  EXPECT_EQ(c.commits, 0);
  EXPECT_EQ(pool->idleConnections(), 1);
}

}  // namespace
}  // namespace orm
