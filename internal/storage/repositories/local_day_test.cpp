#include "internal/storage/repositories/local_day.h"

#include <gtest/gtest.h>

#include "internal/storage/repositories/repository_testing.h"

namespace repositories {
namespace {

using testsupport::at;

TEST(StartOfLocalDay, LocalMidnight) {
  struct Case {
    const char* tz;
    const char* now;
    const char* want;
  } cases[] = {
      {"UTC0", "2024-03-15T09:30:00Z", "2024-03-15T00:00:00Z"},
      {"UTC0", "2024-03-15T00:00:00Z", "2024-03-15T00:00:00Z"},
      // Berlin in winter (+01:00): 00:30 local is still the 15th.
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-03-14T23:30:00Z", "2024-03-14T23:00:00Z"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-03-14T22:30:00Z", "2024-03-13T23:00:00Z"},
      // The day clocks go forward: midnight was still at +01:00, noon is at +02:00.
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-03-31T10:00:00Z", "2024-03-30T23:00:00Z"},
      // West of UTC the local day may begin on the previous UTC day.
      {"EST5EDT,M3.2.0,M11.1.0", "2024-01-10T03:00:00Z", "2024-01-09T05:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.now);
    testsupport::TimeZone zone(c.tz);
    EXPECT_EQ(startOfLocalDay(at(c.now)).storedText(), c.want);
  }
}

}  // namespace
}  // namespace repositories
