/*
 * Checks the hex helpers on chosen bytes and characters, and the digest functions against known
 * results.
 */
#include "orm/base/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orm/base/hex.h"

namespace orm {
namespace {

TEST(Hex, EncodesInTheCaseAskedAndReadsEither) {
  const std::vector<unsigned char> bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hexEncode(bytes), "000fa5ff");
  EXPECT_EQ(hexEncode(bytes, /*upper=*/true), "000FA5FF");
  EXPECT_EQ(hexEncode({}), "");
  // Starts non-empty to show that appending keeps what is already there.
  std::string out = "=";
  appendHexByte(out, 0xe4, /*upper=*/true);
  EXPECT_EQ(out, "=E4");
  // 'g' and 'G' are the first letters past the hex range in either case.
  for (auto [c, want] : std::vector<std::pair<char, int>>{
           {'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'G', -1}, {' ', -1}, {'\0', -1}})
    EXPECT_EQ(hexValue(c), want) << c;
}

// Published test vectors: SHA-256 of "abc" and of nothing, HMAC-SHA-256 of RFC 4231 case 2.
TEST(Digest, KnownVectors) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The same bytes in three parts, one of them empty, must hash like the joined text.
  EXPECT_EQ(hexEncode(sha256({"a", "", "bc"})), sha256Hex("abc"));
  EXPECT_EQ(hexEncode(hmacSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace orm
