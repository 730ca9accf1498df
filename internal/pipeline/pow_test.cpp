#include "internal/pipeline/pow.h"

#include <gtest/gtest.h>

#include <string>

namespace pipeline {
namespace {

// Digests of kToken + ":" + n were computed independently of this code.
constexpr std::string_view kToken = "eyJzaXRlIjoic2l0ZV9hYmMifQ.c2lnbmF0dXJl";

TEST(VerifyPow, Table) {
  struct Case {
    std::string solution;
    int difficulty;
    bool want;
  };
  const Case cases[] = {
      {"", 0, true},  // no work asked: the solution is not looked at
      {"", -3, true},    {"anything", 0, true}, {"", 1, false},  // work asked, none given
      {"445", 8, true},                    // digest 00 bd ...: exactly 8 zero bits
      {"445", 9, false}, {"9", 10, true},  // digest 00 39 ...: 10 zero bits
      {"9", 11, false},  {"10033", 12, true},   {"18790", 16, true}, {"18790", 22, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VerifyPow(kToken, c.solution, c.difficulty), c.want)
        << c.solution << " at " << c.difficulty;
}

TEST(VerifyPow, SmallestPassingCounter) {
  // What the client script finds by counting up from 0.
  struct Case {
    int difficulty, smallest;
  };
  for (auto [difficulty, smallest] : {Case{12, 10033}, Case{16, 18790}}) {
    for (int n = 0; n < smallest; ++n)
      ASSERT_FALSE(VerifyPow(kToken, std::to_string(n), difficulty)) << n;
    EXPECT_TRUE(VerifyPow(kToken, std::to_string(smallest), difficulty));
  }
}

TEST(VerifyPow, SolutionBelongsToItsToken) {
  EXPECT_FALSE(VerifyPow(std::string(kToken) + "x", "18790", 16));
}

}  // namespace
}  // namespace pipeline
