/*
 * Pins the length and round trip of random secrets, the end of the process when the random source
 * fails, and which integer texts are accepted. The death test swaps the source hook only inside
 * the dying child, so the other tests keep the real one.
 */
#include "internal/common/common.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(RandomSecret, UnpaddedBase64URLOfFreshBytes) {
  // Without padding, n bytes need 4n/3 characters, rounded up: 32 bytes are 10 groups of 3 and 2
  // left over, so 40 + 3 = 43.
  struct Case {
    size_t bytes, chars;
  } cases[] = {{0, 0}, {1, 2}, {12, 16}, {18, 24}, {32, 43}, {48, 64}, {100, 134}};
  for (const auto& c : cases) {
    std::string s = RandomSecret(c.bytes);
    EXPECT_EQ(s.size(), c.chars) << c.bytes;
    auto raw = orm::base64URLDecode(s);
    ASSERT_TRUE(raw) << s;
    EXPECT_EQ(raw->size(), c.bytes);
  }
  EXPECT_NE(RandomSecret(32), RandomSecret(32));
}

orm::Status failingSource(void*, size_t) {
  return orm::fail(orm::Error("zufallsquelle: getrandom: Funktion nicht implementiert"));
}

// Every secret, key and nonce depends on it: the process must not go on without it, not even
// behind a request boundary that catches exceptions.
TEST(RandomSecretDeathTest, FailingSourceStopsTheProcess) {
  // In this style the child starts the test binary anew instead of going on from a bare fork,
  // which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        orm::detail::randomSource = &failingSource;
        try {
          (void)RandomSecret(32);
        } catch (...) {
        }
      },
      "^sichere Zufallsquelle nicht verfügbar: zufallsquelle: getrandom: Funktion nicht "
      "implementiert\n");
}

TEST(ParseIntTest, DecimalWithOptionalSign) {
  struct Case {
    std::string_view in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-5", -5},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"++5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(ParseInt(tc.in), tc.want) << "\"" << tc.in << "\"";
}

}  // namespace
}  // namespace common
