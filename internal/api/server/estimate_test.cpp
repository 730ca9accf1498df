#include "internal/api/server/estimate.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs noted (length, end after the start) and what the estimate is then.
TEST(RunEstimateTest, RecentRunsCountAndOldOnesFade) {
  struct Case {
    std::string name;
    std::vector<std::pair<milliseconds, milliseconds>> runs;  // length, end
    milliseconds want;
  };
  std::vector<Case> cases = {
      {"nothing measured", {}, milliseconds(0)},
      {"one run", {{seconds(20), seconds(20)}}, seconds(20)},
      // A minute older than the two after it, the slow run weighs next to nothing beside them.
      {"a slow run, then a minute on two short ones",
       {{seconds(20), seconds(20)}, {seconds(1), seconds(80)}, {seconds(1), seconds(81)}},
       milliseconds(1142)},
      {"alike runs give their length",
       {{seconds(2), seconds(2)}, {seconds(2), seconds(4)}, {seconds(2), seconds(6)}},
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
       seconds(3)},
  };
  // A steady stream of runs of one length, each begun as the one before ended, however long they
  // take: the estimate is that length, not less.
  for (const milliseconds length :
       {milliseconds(500), milliseconds(5000), milliseconds(20000), milliseconds(60000)}) {
    std::vector<std::pair<milliseconds, milliseconds>> runs;
    for (int i = 1; i <= 10; ++i) runs.emplace_back(length, length * i);
    cases.push_back(
        {"a steady stream of runs of " + std::to_string(length.count()) + " ms", runs, length});
  }
  const RunEstimate::Point start{};
  for (const auto& tc : cases) {
    RunEstimate e(seconds(10));
    for (const auto& [length, end] : tc.runs) e.note(length, start + end);
    const auto got = std::chrono::duration_cast<milliseconds>(e.mean());
    EXPECT_EQ(got, tc.want) << tc.name;
  }
}

}  // namespace
}  // namespace server
