#include "internal/pipeline/ratelimit.h"

#include <gtest/gtest.h>

#include <string>

namespace pipeline {
namespace {

using std::chrono::seconds;

class RateLimiterTest : public ::testing::Test {
 protected:
  orm::Time now = orm::Time::fromUnix(1700000000);
  RateLimiter limiter{[this] { return now; }};
};

TEST_F(RateLimiterTest, FixedWindowFromTheFirstRequest) {
  const orm::Time start = now;
  for (int i = 1; i <= 10; ++i) EXPECT_TRUE(limiter.Allow("ip:192.0.2.1", 10, seconds(60))) << i;
  EXPECT_FALSE(limiter.Allow("ip:192.0.2.1", 10, seconds(60)));
  now = start.add(seconds(60) - std::chrono::nanoseconds(1));
  EXPECT_FALSE(limiter.Allow("ip:192.0.2.1", 10, seconds(60))) << "refused requests keep counting";
  EXPECT_TRUE(limiter.Allow("ip:192.0.2.2", 10, seconds(60))) << "keys are independent";

  now = start.add(seconds(60));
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

TEST_F(RateLimiterTest, SweepsExpiredWindowsOnlyWhenCreatingAboveTheBound) {
  const orm::Time start = now;
  for (size_t i = 0; i <= RateLimiter::kSweepAbove; ++i)
    limiter.Allow("old:" + std::to_string(i), 5, seconds(60));
  now = start.add(seconds(30));
  limiter.Allow("recent", 5, seconds(60));  // nothing has expired yet
  EXPECT_EQ(limiter.size(), RateLimiter::kSweepAbove + 2);

  now = start.add(seconds(60));
  limiter.Allow("recent", 5, seconds(60));  // an existing window: no sweep
  EXPECT_EQ(limiter.size(), RateLimiter::kSweepAbove + 2);
  limiter.Allow("new", 5, seconds(60));
  EXPECT_EQ(limiter.size(), 2u) << "the windows started 60 s ago are gone, recent and new stay";
}

TEST_F(RateLimiterTest, SweepMeasuresAgeByTheCurrentCallsWindow) {
  for (size_t i = 0; i <= RateLimiter::kSweepAbove; ++i)
    limiter.Allow("k" + std::to_string(i), 5, seconds(3600));
  now = now.add(seconds(10));
  limiter.Allow("short", 5, seconds(10));
  EXPECT_EQ(limiter.size(), 1u);
}

}  // namespace
}  // namespace pipeline
