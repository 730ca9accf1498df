#include "internal/version/version.h"

#include <gtest/gtest.h>

#include "orm/time.h"

namespace version {
namespace {

// The literal texts of this build: comparing with the build's own macros would pass whatever
// values the build were given.
TEST(Version, ThisBuildsValues) {
  EXPECT_EQ(Version, "0.10.0");
  EXPECT_EQ(Build, "85");
  EXPECT_EQ(BuildTime, "2026-09-10T10:26:37Z");
  EXPECT_EQ(String(), "0.10.0 (Build 85)");
}

TEST(Version, BuildTimeIsRfc3339InUtc) {
  auto t = orm::parseTime(BuildTime);
  ASSERT_TRUE(t) << BuildTime;
  EXPECT_EQ(t->offset(), 0);
  EXPECT_EQ(BuildTime.back(), 'Z');
}

}  // namespace
}  // namespace version
