#include "orm/sql/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace orm {
namespace {

using namespace std::chrono_literals;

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
    row = {Value{int64_t{left_--}}};
    return true;
  }

 private:
  int left_;
};

class FakeConn final : public Conn {
 public:
  explicit FakeConn(Counters& c) : c_(c) { ++c_.opened; }
  ~FakeConn() override { ++c_.closed; }
  Result<int64_t> exec(const Context&, std::string_view sql, const Args&) override {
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
  bool inTx() const override { return true; }

 private:
  Counters& c_;
  bool reusable_ = true;
};

class PoolTest : public ::testing::Test {
 protected:
  std::unique_ptr<Pool> makePool(int maxOpen, std::chrono::nanoseconds idle = {}) {
    return std::make_unique<Pool>(PoolConfig{maxOpen, idle},
                                  [this](const Context&) -> Result<std::unique_ptr<Conn>> {
                                    if (failNext.exchange(false)) return failf("connect failed");
                                    return std::unique_ptr<Conn>(std::make_unique<FakeConn>(c));
                                  });
  }
  // Runs an acquire on another thread (a waiter that is not the holder).
  static std::future<Result<Pool::Lease>> acquireElsewhere(Pool& p, Context ctx) {
    return std::async(std::launch::async, [&p, ctx] { return p.acquire(ctx); });
  }

  Counters c;
  std::atomic<bool> failNext{false};
};

TEST_F(PoolTest, WaitsForAFreeConnectionUntilTheContextEnds) {
  auto pool = makePool(2);
  auto a = pool->acquire(Context::Background());
  auto b = pool->acquire(Context::Background());
  ASSERT_TRUE(a && b);

  auto timedOut = acquireElsewhere(*pool, Context::Background().withTimeout(50ms)).get();
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(is(timedOut.error(), ErrDeadlineExceeded));

  auto [ctx, cancel] = Context::Background().withCancel();
  auto cancelled = acquireElsewhere(*pool, ctx);
  std::this_thread::sleep_for(20ms);
  cancel->request_stop();
  auto r = cancelled.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled));

  auto waiting = acquireElsewhere(*pool, Context::Background());
  a->release();
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(c.opened, 2);
  EXPECT_EQ(pool->openConnections(), 2);
}

// A give-back wakes a single waiter; one that gives up at that moment must pass the wake-up on, or
// the connection lies idle while another thread sleeps beside it.
TEST_F(PoolTest, AGiveBackReachesAWaiterAlsoWhenAnotherGivesUpMeanwhile) {
  auto pool = makePool(1);
  for (int round = 0; round < 300; ++round) {
    auto held = pool->acquire(Context::Background());
    ASSERT_TRUE(held);
    // Quitters queue first and give up around the moment of the give-back.
    const auto at = std::chrono::microseconds(300 + 23 * (round % 30));
    std::vector<std::future<Result<Pool::Lease>>> quitters;
    for (auto d : {-40, 0, 40})
      quitters.push_back(acquireElsewhere(
          *pool, Context::Background().withTimeout(at + std::chrono::microseconds(d))));
    std::this_thread::sleep_for(100us);
    auto stayer = acquireElsewhere(*pool, Context::Background().withTimeout(5s));
    std::this_thread::sleep_for(at - 100us);
    held->release();
    for (auto& q : quitters) q.get();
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
      const bool impatient = t % 3 == 0;
      for (int i = 0; i < 300; ++i) {
        auto ctx = Context::Background().withTimeout(impatient ? std::chrono::microseconds(50)
                                                               : std::chrono::microseconds(10s));
        auto l = pool->acquire(ctx);
        if (!l) {
          if (!impatient) ++failures;
          continue;
        }
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(c.opened, 1);
  EXPECT_EQ(pool->idleConnections(), 1);
}

TEST_F(PoolTest, RefusesAnAcquireThatOnlyTheCallerCouldSatisfy) {
  auto pool = makePool(1);
  auto held = pool->acquire(Context::Background());
  ASSERT_TRUE(held);
  auto again = pool->acquire(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), ErrPoolHeldByCaller));
}

TEST_F(PoolTest, RowsHoldTheirConnectionUntilRead) {
  auto pool = makePool(1);
  auto rows = pool->query(Context::Background(), "q");
  ASSERT_TRUE(rows);
  EXPECT_EQ(pool->idleConnections(), 0);
  EXPECT_FALSE(acquireElsewhere(*pool, Context::Background().withTimeout(20ms)).get());
  int n = 0;
  while (rows->next()) ++n;
  EXPECT_TRUE(rows->err());
  EXPECT_EQ(n, 2);
  EXPECT_EQ(pool->idleConnections(), 1);
}

TEST_F(PoolTest, ClosesConnectionsThatCannotBeReused) {
  auto pool = makePool(1);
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
  EXPECT_TRUE(pool->exec(Context::Background(), "x"));
}

TEST_F(PoolTest, ClosesIdleConnectionsAfterTheIdleTime) {
  auto pool = makePool(3, 1ms);
  {
    auto a = pool->acquire(Context::Background());
    auto b = pool->acquire(Context::Background());
    ASSERT_TRUE(a && b);
  }
  for (int i = 0; i < 500 && pool->openConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool->openConnections(), 0);
  EXPECT_EQ(c.closed, 2);
}

TEST_F(PoolTest, KeepsIdleConnectionsWithoutIdleTime) {
  auto pool = makePool(1);
  ASSERT_TRUE(pool->exec(Context::Background(), "x"));
  ASSERT_TRUE(pool->exec(Context::Background(), "x"));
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
  ASSERT_TRUE(rows->next());
  ASSERT_TRUE((*tx)->commit());
  EXPECT_FALSE(rows->next());
  ASSERT_FALSE(rows->err());
  EXPECT_TRUE(is(rows->err().error(), ErrTxDone));
  auto late = (*tx)->exec(Context::Background(), "x");
  ASSERT_FALSE(late);
  EXPECT_TRUE(is(late.error(), ErrTxDone));
  EXPECT_EQ(pool->idleConnections(), 1);
}

TEST_F(PoolTest, AnAbandonedTransactionRollsBack) {
  auto pool = makePool(1);
  {
    auto tx = pool->begin(Context::Background());
    ASSERT_TRUE(tx);
  }
  EXPECT_EQ(c.rollbacks, 1);
  EXPECT_EQ(c.commits, 0);
  EXPECT_EQ(pool->idleConnections(), 1);
}

}  // namespace
}  // namespace orm
