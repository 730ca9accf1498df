/*
 * Checks that the readers give the same result however the input is cut, and that they fail with
 * the right message. The helpers play the caller: they feed the chunks in order, stop at the first
 * error and call finish only when every feed succeeded.
 */
#include "internal/reputation/stream.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/reputation/gzip_testing.h"

namespace reputation {
namespace {

// status is written only on failure, so a caller's default value means success; the lines handed
// out before the error are returned either way.
std::vector<std::string> collect(size_t max, const std::vector<std::string>& chunks,
                                 orm::Status* status = nullptr) {
  std::vector<std::string> lines;
  LineReader r(max, [&](std::string_view l) { lines.emplace_back(l); });
  for (const auto& c : chunks) {
    auto st = r.feed(c);
    if (!st) {
      if (status) *status = st;
      return lines;
    }
  }
  r.finish();
  return lines;
}

TEST(LineReader, SplitsAcrossChunks) {
  using L = std::vector<std::string>;
  EXPECT_EQ(collect(100, {"a\nb", "c\r\n", "\n", "last"}), (L{"a", "bc", "", "last"}));
  EXPECT_EQ(collect(100, {"x\n"}), (L{"x"}));
  EXPECT_EQ(collect(100, {}), L{});
}

TEST(LineReader, LineLimit) {
  orm::Status st;
  // Two lines of exactly 4 bytes pass, the second gathered from "ab" and "cd". In the next call
  // "ab" is carried over and "cde" would make 5.
  auto lines = collect(4, {"abcd\n", "ab", "cd", "\n"}, &st);
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(lines.size(), 2u);
  lines = collect(4, {"ok\nab", "cde\n"}, &st);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "zeile zu lang (mehr als 4 bytes)");
  EXPECT_EQ(lines, std::vector<std::string>{"ok"});
}

orm::Result<std::string> gunzipAll(std::string_view data, size_t chunk) {
  Gunzip g;
  std::string out;
  for (size_t i = 0; i < data.size(); i += chunk) {
    auto st = g.feed(data.substr(i, chunk), [&](std::string_view s) -> orm::Status {
      out.append(s);
      return {};
    });
    if (!st) return orm::fail(st.error());
  }
  if (auto st = g.finish(); !st) return orm::fail(st.error());
  return out;
}

TEST(Gunzip, DecompressesInAnyChunking) {
  std::string plain;
  // Gives 208,890 bytes, more than three 64 KiB output buffers, so feeding gz whole makes
  // Gunzip::feed loop on output that zlib still holds.
  for (int i = 0; i < 20000; ++i) plain += "line " + std::to_string(i) + "\n";
  std::string gz = testsupport::gzip(plain);
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, gz.size()}) {
    auto got = gunzipAll(gz, chunk);
    ASSERT_TRUE(got.has_value()) << chunk << ": " << got.error().text();
    EXPECT_EQ(*got, plain) << chunk;
  }
  auto two = gunzipAll(testsupport::gzip("first\n") + testsupport::gzip("second\n"), 5);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, "first\nsecond\n") << "concatenated members";
}

TEST(Gunzip, Failures) {
  std::string gz = testsupport::gzip("some text that is long enough\n");
  struct Case {
    std::string name, data, error;
  };
  std::string corrupt = gz;
  // The trailer is 4 bytes of CRC and 4 of length, so size - 6 hits the third CRC byte. The
  // truncated case loses only the length: the text comes out whole, yet finish still fails.
  corrupt[corrupt.size() - 6] ^= 0x55;  // inside the CRC
  const Case cases[] = {
      {"not gzip", "plain text\n", "gzip: invalid header"},
      {"empty", "", "unexpected EOF"},
      {"truncated", gz.substr(0, gz.size() - 4), "unexpected EOF"},
      {"bad checksum", corrupt, "gzip: incorrect data check"},
      {"garbage after a member", gz + "garbage", "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    auto got = gunzipAll(c.data, 3);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace reputation
