/*
 * Tests the token from both ends: Sign against a fixed token and against a JSON tree's output, and
 * VerifyChallenge against good, late and damaged tokens. The fixed token, the secret and known()
 * belong together, so a change to one needs the others changed too. signPayload builds correctly
 * signed tokens around chosen JSON, which lets tests get past the MAC check to the payload rules.
 */
#include "internal/pipeline/token.h"

#include <gtest/gtest.h>

#include <limits>

#include "orm/base/base64.h"
#include "orm/base/digest.h"
#include "orm/base/json.h"

namespace pipeline {
namespace {

constexpr std::string_view kSecret = "s3cret-signing-key";

// The challenge that kKnownToken encodes, with exp 600 seconds after iat.
Challenge known() {
  return Challenge{.Site = "site_abc",
                   .Origin = "https://example.com",
                   .Nonce = "bm9uY2Utbm9uY2Utbm9uY2Ut",
                   .IssuedAt = 1700000000,
                   .ExpiresAt = 1700000600,
                   .PowDifficulty = 12};
}

// HMAC-SHA-256 and base64url computed independently of this code.
constexpr std::string_view kKnownToken =
    "eyJzaXRlIjoic2l0ZV9hYmMiLCJvcmlnaW4iOiJodHRwczovL2V4YW1wbGUuY29tIiwibm9uY2UiOiJibTl1WTJVdGJt"
    "OXVZMlV0Ym05dVkyVXQiLCJpYXQiOjE3MDAwMDAwMDAsImV4cCI6MTcwMDAwMDYwMCwicG93IjoxMn0."
    "qmDYvYCpqted9cy7lCnIZ_i1_jyBwEhw0nrVx6xU2Z8";

// Signs arbitrary text as a payload with kSecret, valid JSON or not. The 32 is the length of a
// SHA-256 digest in bytes.
std::string signPayload(std::string_view json) {
  std::string payload = orm::base64URLEncode(json);
  orm::Digest mac = orm::hmacSHA256(kSecret, payload);
  return payload + "." +
         orm::base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), 32));
}

// Comparing the whole text pins the member order, the compact form, the unpadded encoding and the
// use of the secret as key.
TEST(Challenge, SignsCompactJSONWithTheSecretAsKey) {
  EXPECT_EQ(known().Sign(kSecret), kKnownToken);
}

// The payload is written without a JSON tree; it must read exactly as the tree would print it.
TEST(Challenge, PayloadAsTheJSONRulesPrintIt) {
  // Covers what needs care when written by hand: a quote, a backslash, control characters, U+2028,
  // a byte that is not valid UTF-8, an empty string and the extremes of the integer types. The
  // origin literal is split after \xbc because the hex escape would otherwise take the following c
  // as a further digit.
  Challenge odd{.Site = "a\"b\\c<d>&e\n\x01\t",
                .Origin =
                    "https://b\xc3\xbc"
                    "cher.example/\xe2\x80\xa8\xff",
                .Nonce = "",
                .IssuedAt = -1,
                .ExpiresAt = std::numeric_limits<int64_t>::max(),
                .PowDifficulty = std::numeric_limits<int>::min()};
  for (const Challenge& c : {known(), odd}) {
    // The members are set in the order Sign writes them, since the comparison is by text.
    orm::ojson j;
    j["site"] = c.Site;
    j["origin"] = c.Origin;
    j["nonce"] = c.Nonce;
    j["iat"] = c.IssuedAt;
    j["exp"] = c.ExpiresAt;
    j["pow"] = c.PowDifficulty;
    EXPECT_EQ(c.Sign(kSecret), signPayload(orm::jsonDump(j))) << c.Site;
  }
}

TEST(Challenge, ValidThroughItsExpirySecond) {
  // The last nanosecond of the exp second: the fraction is dropped before the comparison, so the
  // token still holds.
  auto c = VerifyChallenge(kKnownToken, kSecret, orm::Time::fromUnix(1700000600, 999999999));
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->Site, "site_abc");
  EXPECT_EQ(c->Origin, "https://example.com");
  EXPECT_EQ(c->Nonce, "bm9uY2Utbm9uY2Utbm9uY2Ut");
  EXPECT_EQ(c->IssuedAt, 1700000000);
  EXPECT_EQ(c->ExpiresAt, 1700000600);
  EXPECT_EQ(c->PowDifficulty, 12);

  // One second past exp, with the same token and secret, so the time alone decides.
  auto late = VerifyChallenge(kKnownToken, kSecret, orm::Time::fromUnix(1700000601));
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(orm::is(late.error(), ErrChallengeExpired));
  EXPECT_EQ(late.error().text(), "challenge-token abgelaufen");
}

// Swaps the two characters in which the URL alphabet differs from the standard one; the encoded
// bytes stay the same.
std::string standardAlphabet(std::string s) {
  for (char& ch : s) {
    if (ch == '-') ch = '+';
    if (ch == '_') ch = '/';
  }
  return s;
}

// Every defect must give the same error and text, whether it lies in the encoding, the MAC or the
// payload.
TEST(Challenge, TamperedTokensAreInvalid) {
  const std::string token(kKnownToken);
  const size_t dot = token.find('.');
  // Puts in a character that surely differs from the one there: A becomes B, anything else becomes
  // A.
  auto flip = [&](size_t at) {
    std::string t = token;
    t[at] = t[at] == 'A' ? 'B' : 'A';
    return t;
  };
  struct Case {
    std::string name, token, secret;
  };
  // The rows up to the standard alphabet fail at the split, the decoding or the MAC; the signed
  // payloads pass the MAC and fail in the parser or on a member's type or range. Cutting two of
  // the signature's 43 characters leaves 41, a length no base64 text can have. 9223372036854775808
  // is one above the largest int64_t.
  const Case cases[] = {
      {"other secret", token, "another-secret"},
      {"payload character changed", flip(10), std::string(kSecret)},
      {"signature character changed", flip(dot + 5), std::string(kSecret)},
      {"padding appended", token + "=", std::string(kSecret)},
      {"padded payload", token.substr(0, dot) + "=" + token.substr(dot), std::string(kSecret)},
      {"no dot", token.substr(0, dot) + token.substr(dot + 1), std::string(kSecret)},
      {"empty", "", std::string(kSecret)},
      {"signature cut short", token.substr(0, token.size() - 2), std::string(kSecret)},
      {"second dot", token + ".x", std::string(kSecret)},
      // The same signature bytes in the standard alphabet ("/" for "_").
      {"standard alphabet", token.substr(0, dot) + "." + standardAlphabet(token.substr(dot + 1)),
       std::string(kSecret)},
      {"signed payload that is no JSON", signPayload("not json"), std::string(kSecret)},
      {"signed payload that is no object", signPayload("[1,2]"), std::string(kSecret)},
      {"signed payload with a wrong type", signPayload(R"({"exp":"1700000600"})"),
       std::string(kSecret)},
      {"signed payload with a fraction", signPayload(R"({"exp":1700000600.5})"),
       std::string(kSecret)},
      {"signed payload with a number beyond a double", signPayload(R"({"exp":1e400})"),
       std::string(kSecret)},
      {"signed payload with a negative number beyond a double",
       signPayload(R"({"iat":-1e400,"exp":1700000600})"), std::string(kSecret)},
      {"signed payload with an integer beyond int64", signPayload(R"({"exp":9223372036854775808})"),
       std::string(kSecret)},
  };
  for (const auto& c : cases) {
    // At this time the known token has not expired, so a refusal must come from the defect.
    auto got = VerifyChallenge(c.token, c.secret, orm::Time::fromUnix(1700000000));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(orm::is(got.error(), ErrChallengeInvalid)) << c.name;
    EXPECT_EQ(got.error().text(), "challenge-token ungültig") << c.name;
  }
}

TEST(Challenge, UnknownMembersAreIgnored) {
  // The exp equals the time of the check and so still holds. Origin, nonce and iat are absent,
  // which is allowed too.
  auto c = VerifyChallenge(signPayload(R"({"site":"s","extra":[1],"exp":100,"pow":3})"), kSecret,
                           orm::Time::fromUnix(100));
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->Site, "s");
  EXPECT_EQ(c->PowDifficulty, 3);
}

TEST(Challenge, NewChallengeRunsSixHundredSecondsWithAFreshNonce) {
  // The fraction of 0.75 seconds must not show in iat or exp, which hold whole seconds.
  const auto now = orm::Time::fromUnix(1700000000, 750000000);
  Challenge a = NewChallenge("site_x", "https://a.example", 18, now);
  Challenge b = NewChallenge("site_x", "https://a.example", 18, now);
  EXPECT_EQ(a.IssuedAt, 1700000000);
  EXPECT_EQ(a.ExpiresAt, 1700000600);
  EXPECT_EQ(a.PowDifficulty, 18);
  // 18 random bytes in base64 make 18 / 3 * 4 = 24 characters.
  EXPECT_EQ(a.Nonce.size(), 24u);
  EXPECT_TRUE(orm::base64URLDecode(a.Nonce).has_value());
  // Both challenges were made from the same arguments, so the nonce alone tells them apart.
  EXPECT_NE(a.Nonce, b.Nonce);
  auto back = VerifyChallenge(a.Sign("k"), "k", now);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Nonce, a.Nonce);
}

TEST(Challenge, MinFillElapsed) {
  constexpr int64_t kIssued = 1700000000;
  const auto issued = orm::Time::fromUnix(kIssued);
  // Nanoseconds in an int64_t end near 9223372036.85 seconds, so this count is just beyond them.
  const orm::Duration huge = orm::durationOf(9223372037, std::chrono::seconds(1));
  struct Case {
    const char* name;
    int64_t iat;
    orm::Duration min;
    orm::Time now;
    bool want;
  };
  // The minimum is inclusive, as the first two rows show. In the row issued centuries back, the
  // elapsed time and the minimum are both held at the largest duration, and being equal they
  // satisfy the test.
  const Case cases[] = {
      {"exactly the minimum", kIssued, std::chrono::seconds(3), issued.add(std::chrono::seconds(3)),
       true},
      {"a nanosecond short", kIssued, std::chrono::seconds(3),
       issued.add(std::chrono::seconds(3) - std::chrono::nanoseconds(1)), false},
      {"no minimum", kIssued, std::chrono::seconds(0), issued, true},
      {"issued in the future", kIssued, std::chrono::seconds(0),
       issued.add(-std::chrono::seconds(1)), false},
      // A minimum beyond a duration's range holds at the largest instead of turning negative.
      {"minimum beyond a duration", kIssued, huge, issued.add(std::chrono::hours(24 * 365)), false},
      // Issue times centuries away: the elapsed time saturates instead of overflowing.
      {"issued centuries ahead", INT64_MAX / 2, std::chrono::seconds(0), issued, false},
      {"issued at the last second", INT64_MAX, std::chrono::seconds(0), issued, false},
      {"issued centuries back", -INT64_MAX / 2, huge, issued, true},
      {"issued at the first second", INT64_MIN, std::chrono::seconds(5), issued, true},
  };
  for (const auto& k : cases) {
    Challenge c = known();
    // MinFillElapsed reads no other member, so the rest can stay as known() gives it.
    c.IssuedAt = k.iat;
    EXPECT_EQ(c.MinFillElapsed(k.min, k.now), k.want) << k.name;
  }
}

}  // namespace
}  // namespace pipeline
