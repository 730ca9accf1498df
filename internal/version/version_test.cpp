#include "internal/version/version.h"

#include <gtest/gtest.h>

#include "orm/base/time.h"

namespace version {
namespace {

TEST(Version, ValuesComeFromTheBuild) {
  EXPECT_EQ(Version, PELORIN_VERSION_TEXT);
  EXPECT_EQ(Build, PELORIN_BUILD_NUMBER);
  EXPECT_EQ(String(), std::string(PELORIN_VERSION_TEXT) + " (Build " PELORIN_BUILD_NUMBER ")");
}

TEST(Version, BuildTimeIsRfc3339InUtc) {
  auto t = orm::parseTime(BuildTime);
  ASSERT_TRUE(t) << BuildTime;
  EXPECT_EQ(t->offset(), 0);
  EXPECT_EQ(BuildTime.back(), 'Z');
}

}  // namespace
}  // namespace version
