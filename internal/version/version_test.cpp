#include "internal/version/version.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "orm/base/time.h"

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

// npm needs the version as a literal in the admin interface's package files; the build's version
// (project() in CMakeLists.txt) is the one source, so they must repeat it.
TEST(Version, FrontendPackageFilesRepeatIt) {
  for (const char* file : {"package.json", "package-lock.json"}) {
    std::ifstream in(std::string(PELORIN_SOURCE_DIR) + "/frontend/" + file);
    ASSERT_TRUE(in) << file;
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    // The package's own version is the first "version" member in both files.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(s, m, std::regex(R"re("version"\s*:\s*"([^"]*)")re"))) << file;
    EXPECT_EQ(m[1].str(), Version) << file;
  }
}

}  // namespace
}  // namespace version
