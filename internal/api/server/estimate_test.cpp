#include "internal/api/server/estimate.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs noted (length, end after the start) and what the estimate is at a later point.
TEST(RunEstimateTest, RecentRunsCountAndOldOnesFade) {
  struct Case {
    std::string name;
    std::vector<std::pair<milliseconds, milliseconds>> runs;  // length, end
    milliseconds at;
    milliseconds want;
  } cases[] = {
      {"nothing measured", {}, milliseconds(0), milliseconds(0)},
      {"one run, at its end", {{seconds(20), seconds(20)}}, seconds(20), seconds(20)},
      {"one run, a half-life on", {{seconds(20), seconds(20)}}, seconds(30), seconds(10)},
      // An idle lane starts fresh: a minute after the slow run it is all but forgotten.
      {"one run, a minute on", {{seconds(20), seconds(20)}}, seconds(80), milliseconds(312)},
      {"alike runs give their length",
       {{seconds(2), seconds(2)}, {seconds(2), seconds(4)}, {seconds(2), seconds(6)}},
       seconds(6),
       seconds(2)},
      // Among many recent runs one slow run is one voice of many.
      {"a slow run among many",
       {{seconds(1), seconds(1)},
        {seconds(1), seconds(1)},
        {seconds(1), seconds(1)},
        {seconds(1), seconds(1)},
        {seconds(1), seconds(1)},
        {seconds(1), seconds(1)},
        {seconds(1), seconds(1)},
        {seconds(1), seconds(1)},
        {seconds(1), seconds(1)},
        {seconds(21), seconds(1)}},
       seconds(1),
       seconds(3)},
  };
  const RunEstimate::Point start{};
  for (const auto& tc : cases) {
    RunEstimate e(seconds(10));
    for (const auto& [length, end] : tc.runs) e.note(length, start + end);
    const auto got = std::chrono::duration_cast<milliseconds>(e.at(start + tc.at));
    EXPECT_EQ(got, tc.want) << tc.name;
  }
}

}  // namespace
}  // namespace server
