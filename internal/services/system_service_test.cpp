/*
 * Checks the reported values and whole-second uptime against a hand-driven clock, then the JSON
 * text of a filled-in SystemInfo.
 */
#include "internal/services/system_service.h"

#include <gtest/gtest.h>

#include "internal/version/version.h"
#include "orm/model/json.h"

namespace services {
namespace {

using namespace std::chrono_literals;

TEST(SystemService, InfoAndUptime) {
  // Stands still until advance is called, which makes the first uptime exactly 0.
  orm::ManualClock clock;
  SystemService svc(clock);

  SystemInfo info = svc.Info();
  EXPECT_EQ(info.Version, version::Version);
  EXPECT_EQ(info.Build, version::Build);
  EXPECT_EQ(info.BuiltAt, version::BuildTime);
  // Holds only in a build for Linux on x86-64.
  EXPECT_EQ(info.Platform, "linux/amd64");
  EXPECT_FALSE(info.CompilerVersion.empty());
  EXPECT_EQ(info.UptimeSeconds, 0);

  const std::pair<std::chrono::milliseconds, int64_t> cases[] = {
      {999ms, 0}, {1900ms, 1}, {61'999ms, 61}};
  std::chrono::milliseconds since{0};
  for (auto [elapsed, seconds] : cases) {
    // The cases count from the start, but advance takes a step: after 999 ms, the 1900 ms case
    // moves the clock by 901.
    clock.advance(elapsed - since);
    since = elapsed;
    EXPECT_EQ(svc.Info().UptimeSeconds, seconds) << elapsed.count();
  }
}

TEST(SystemService, JSONMembersInOrder) {
  SystemInfo info{.Version = "0.10.0",
                  .Build = "85",
                  .BuiltAt = "2026-09-10T10:26:37Z",
                  .CompilerVersion = "g++ 12",
                  .Platform = "linux/amd64",
                  .UptimeSeconds = 5};
  // Compared as text, so member order and the absence of whitespace count as well.
  EXPECT_EQ(orm::jsonDump(orm::toJson(info)),
            R"({"version":"0.10.0","build":"85","built_at":"2026-09-10T10:26:37Z",)"
            R"("compiler_version":"g++ 12","platform":"linux/amd64","uptime_seconds":5})");
}

}  // namespace
}  // namespace services
