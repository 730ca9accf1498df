#include "internal/pipeline/ratelimit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace pipeline {
namespace {

using std::chrono::seconds;

class RateLimiterTest : public ::testing::Test {
 protected:
  orm::ManualClock clock{orm::Time::fromUnix(1700000000)};
  RateLimiter limiter{clock};
};

TEST_F(RateLimiterTest, FixedWindowFromTheFirstRequest) {
  const orm::Time start = clock.now();
  for (int i = 1; i <= 10; ++i) EXPECT_TRUE(limiter.Allow("ip:192.0.2.1", 10, seconds(60))) << i;
  EXPECT_FALSE(limiter.Allow("ip:192.0.2.1", 10, seconds(60)));
  clock.set(start.add(seconds(60) - std::chrono::nanoseconds(1)));
  EXPECT_FALSE(limiter.Allow("ip:192.0.2.1", 10, seconds(60))) << "refused requests keep counting";
  EXPECT_TRUE(limiter.Allow("ip:192.0.2.2", 10, seconds(60))) << "keys are independent";

  clock.set(start.add(seconds(60)));
  for (int i = 1; i <= 10; ++i)
    EXPECT_TRUE(limiter.Allow("ip:192.0.2.1", 10, seconds(60))) << "new window, request " << i;
  EXPECT_FALSE(limiter.Allow("ip:192.0.2.1", 10, seconds(60)));
}

TEST_F(RateLimiterTest, LimitZeroAllowsAndRecordsNothing) {
  EXPECT_TRUE(limiter.Allow("k", 1, seconds(60)));
  EXPECT_FALSE(limiter.Allow("k", 1, seconds(60)));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(limiter.Allow("k", 0, seconds(60)));
    EXPECT_TRUE(limiter.Allow("other", -1, seconds(60)));
  }
  EXPECT_EQ(limiter.size(), 1u);
}

TEST_F(RateLimiterTest, SweepsExpiredWindowsAtMostOncePerWindowAboveTheBound) {
  const orm::Time start = clock.now();
  for (size_t i = 0; i <= RateLimiter::kSweepAbove; ++i)
    limiter.Allow("old:" + std::to_string(i), 5, seconds(60));
  clock.set(start.add(seconds(30)));
  limiter.Allow("recent", 5, seconds(60));  // the first sweep: nothing has expired yet
  EXPECT_EQ(limiter.size(), RateLimiter::kSweepAbove + 2);

  clock.set(start.add(seconds(60)));
  limiter.Allow("recent", 5, seconds(60));  // an existing window: no sweep
  EXPECT_EQ(limiter.size(), RateLimiter::kSweepAbove + 2);
  limiter.Allow("new", 5, seconds(60));  // the last sweep was only 30 s ago
  EXPECT_EQ(limiter.size(), RateLimiter::kSweepAbove + 3);

  clock.set(start.add(seconds(90)));
  limiter.Allow("newer", 5, seconds(60));
  EXPECT_EQ(limiter.size(), 2u)
      << "every window started 60 s or more ago is gone; new and newer stay";
}

// The request whose run-out window starts again can be the one that sweeps that window away: it
// still gets a window of its own, counted from this request.
TEST_F(RateLimiterTest, RunOutWindowSweptByItsOwnRequestStartsAgain) {
  const orm::Time start = clock.now();
  EXPECT_TRUE(limiter.Allow("ip:hot", 1, seconds(60)));
  for (size_t i = 0; i < RateLimiter::kSweepAbove; ++i)
    limiter.Allow("old:" + std::to_string(i), 5, seconds(60));
  clock.set(start.add(seconds(60)));
  EXPECT_TRUE(limiter.Allow("ip:hot", 1, seconds(60)));  // sweeps every window, its own too
  EXPECT_EQ(limiter.size(), 1u);
  EXPECT_FALSE(limiter.Allow("ip:hot", 1, seconds(60)));
}

TEST_F(RateLimiterTest, SweepsSoonerWhenTheMapHasDoubled) {
  const orm::Time start = clock.now();
  for (size_t i = 0; i <= RateLimiter::kSweepAbove; ++i)
    limiter.Allow("old:" + std::to_string(i), 5, seconds(60));
  clock.set(start.add(seconds(1)));
  limiter.Allow("first", 5, seconds(60));  // the first sweep keeps all 50001
  const size_t doubled = 2 * (RateLimiter::kSweepAbove + 1);
  for (size_t i = 0; limiter.size() < doubled; ++i)
    limiter.Allow("young:" + std::to_string(i), 5, seconds(60));
  ASSERT_EQ(limiter.size(), doubled);

  // Half a second after the last sweep, a call with a 1 s window is not due by time, only by
  // the map's growth: it drops the windows older than its own window.
  clock.set(start.add(std::chrono::milliseconds(1500)));
  limiter.Allow("trigger", 5, seconds(1));
  EXPECT_EQ(limiter.size(), doubled - (RateLimiter::kSweepAbove + 1) + 1);
}

// The sweep's schedule changes memory only: every answer is the one a limiter that never
// forgets would give.
TEST_F(RateLimiterTest, AnswersMatchALimiterWithoutSweeps) {
  struct Window {
    orm::Time start;
    int64_t count;
  };
  std::unordered_map<std::string, Window> reference;
  auto want = [&](const std::string& key, int limit, orm::Duration window) {
    auto it = reference.find(key);
    if (it != reference.end() && clock.now().sub(it->second.start) < window)
      return ++it->second.count <= limit;
    reference[key] = Window{clock.now(), 1};
    return true;
  };
  std::mt19937_64 rng(7);
  size_t peak = 0;
  for (int i = 0; i < 400000; ++i) {
    if (i % 1000 == 0) clock.advance(std::chrono::milliseconds(250));
    // A flood of one-off keys mixed with a few hundred returning ones.
    std::string key =
        rng() % 4 == 0 ? "ip:hot" + std::to_string(rng() % 300) : "ip:" + std::to_string(i);
    ASSERT_EQ(limiter.Allow(key, 3, seconds(60)), want(key, 3, seconds(60))) << i;
    peak = std::max(peak, limiter.size());
  }
  // Live windows are at most 60 s of new keys (180000 here, plus the hot ones); the sweep keeps
  // the map within twice that.
  EXPECT_LE(peak, 2 * 180300u);
  EXPECT_LT(limiter.size(), reference.size());
}

TEST(RateLimiter, ExactUnderConcurrentRequests) {
  const orm::ManualClock fixed(orm::Time::fromUnix(1700000000));
  RateLimiter limiter(fixed);
  constexpr int kThreads = 8, kHotKeys = 50, kLimit = 40, kRounds = 200;
  std::array<std::atomic<int>, kHotKeys> allowed{};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        for (int k = 0; k < kHotKeys; ++k)
          if (limiter.Allow("hot:" + std::to_string(k), kLimit, seconds(60))) ++allowed[k];
        // Enough one-off keys to push the map past the sweep bound while the hot keys count.
        for (int n = 0; n < 40; ++n)
          limiter.Allow("once:" + std::to_string(t) + ":" + std::to_string(r * 40 + n), kLimit,
                        seconds(60));
      }
    });
  for (auto& th : threads) th.join();
  for (int k = 0; k < kHotKeys; ++k) EXPECT_EQ(allowed[k].load(), kLimit) << k;
  EXPECT_EQ(limiter.size(), size_t{kHotKeys + kThreads * kRounds * 40});
}

TEST_F(RateLimiterTest, SweepMeasuresAgeByTheCurrentCallsWindow) {
  for (size_t i = 0; i <= RateLimiter::kSweepAbove; ++i)
    limiter.Allow("k" + std::to_string(i), 5, seconds(3600));
  clock.advance(seconds(10));
  limiter.Allow("short", 5, seconds(10));
  EXPECT_EQ(limiter.size(), 1u);
}

}  // namespace
}  // namespace pipeline
