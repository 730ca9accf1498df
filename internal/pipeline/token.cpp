/*
 * Issues and checks challenge tokens. NewChallenge fills in the nonce and the times, and Sign
 * writes the members as JSON, encodes them and appends a MAC over the encoded text.
 * VerifyChallenge goes the other way: it compares the MAC first, and only then parses the payload
 * and tests the expiry. No state is kept between calls, so what a verified challenge holds comes
 * from the token itself.
 */
#include "internal/pipeline/token.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <iterator>
#include <limits>

#include "internal/common/common.h"
#include "orm/base/digest.h"
#include "orm/base/json.h"

namespace pipeline {

namespace {

// A multiple of three, so its base64 form has 24 characters and needs no padding.
constexpr size_t kNonceBytes = 18;

std::string macText(std::string_view secret, std::string_view payload) {
  orm::Digest mac = orm::hmacSHA256(secret, payload);
  return orm::base64URLEncode(
      std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

// Members absent or null keep their zero value; a member of the wrong type spoils the token.
bool readString(const orm::json& obj, std::string_view key, std::string& out) {
  const orm::json* m = orm::jsonMember(obj, key);
  if (!m || m->is_null()) return true;
  if (!m->is_string()) return false;
  out = m->get<std::string>();
  return true;
}

template <class Int>
bool readInt(const orm::json& obj, std::string_view key, Int& out) {
  const orm::json* m = orm::jsonMember(obj, key);
  if (!m || m->is_null()) return true;
  if (m->is_number_unsigned()) {
    auto v = m->get<uint64_t>();
    // Compared as unsigned before the cast: 9223372036854775808 fits uint64_t but not int64_t, and
    // is refused instead of turning negative.
    if (v > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return false;
    out = static_cast<Int>(v);
    return true;
  }
  // Fractions, exponent forms and strings end here; what remains is a signed integer.
  if (!m->is_number_integer()) return false;
  auto v = m->get<int64_t>();
  if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max()) return false;
  out = static_cast<Int>(v);
  return true;
}

// May leave c partly filled when it returns false, so the caller must drop it then.
bool decodePayload(std::string_view payload, Challenge& c) {
  auto raw = orm::base64URLDecode(payload);
  if (!raw) return false;
  const auto j = orm::jsonParse(*raw, orm::kJsonMaxDepth, orm::kJsonMaxValues);
  if (!j || !j->is_object()) return false;
  return readString(*j, "site", c.Site) && readString(*j, "origin", c.Origin) &&
         readString(*j, "nonce", c.Nonce) && readInt(*j, "iat", c.IssuedAt) &&
         readInt(*j, "exp", c.ExpiresAt) && readInt(*j, "pow", c.PowDifficulty);
}

}  // namespace

Challenge NewChallenge(std::string site, std::string origin, int powDifficulty, orm::Time now) {
  return Challenge{
      .Site = std::move(site),
      .Origin = std::move(origin),
      .Nonce = common::RandomSecret(kNonceBytes),
      .IssuedAt = now.unix(),
      .ExpiresAt = now.unix() + kChallengeLifetimeSeconds,
      .PowDifficulty = powDifficulty,
  };
}

std::string Challenge::Sign(std::string_view secret) const {
  // The members written in place, in the order and with the escaping of the JSON rules: no
  // tree is built for a token issued on every challenge.
  std::string text;
  // An estimate for member names, quotes and digits; escapes can make the text longer, and the
  // string then grows.
  text.reserve(96 + Site.size() + Origin.size() + Nonce.size());
  text += R"({"site":)";
  orm::jsonAppendString(text, Site);
  text += R"(,"origin":)";
  orm::jsonAppendString(text, Origin);
  text += R"(,"nonce":)";
  orm::jsonAppendString(text, Nonce);
  // In the format string the last two braces stand for the one that closes the object.
  fmt::format_to(std::back_inserter(text), R"(,"iat":{},"exp":{},"pow":{}}})", IssuedAt, ExpiresAt,
                 PowDifficulty);
  std::string token = orm::base64URLEncode(text);
  std::string mac = macText(secret, token);
  token.reserve(token.size() + 1 + mac.size());
  token += '.';
  token += mac;
  return token;
}

bool Challenge::MinFillElapsed(orm::Duration min, orm::Time now) const {
  return now.sub(orm::Time::fromUnix(IssuedAt)) >= min;
}

orm::Result<Challenge> VerifyChallenge(std::string_view token, std::string_view secret,
                                       orm::Time now) {
  // Splits at the first dot; a second one ends up in the MAC part, where decoding refuses it.
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return orm::fail(ErrChallengeInvalid);
  std::string_view payload = token.substr(0, dot);
  auto given = orm::base64URLDecode(token.substr(dot + 1));
  if (!given) return orm::fail(ErrChallengeInvalid);
  // Computed over the payload text as received, so no JSON is parsed before the MAC matches. The
  // sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both sides.
  orm::Digest want = orm::hmacSHA256(secret, payload);
  // CRYPTO_memcmp looks at every byte whatever it finds.
  if (given->size() != want.size() || CRYPTO_memcmp(given->data(), want.data(), want.size()) != 0)
    return orm::fail(ErrChallengeInvalid);
  Challenge c;
  if (!decodePayload(payload, c)) return orm::fail(ErrChallengeInvalid);
  // With exp 1700000600 the token holds through that whole second and fails from 1700000601. A
  // payload without exp keeps 0 and counts as expired at any present-day time.
  if (c.ExpiresAt < now.unix()) return orm::fail(ErrChallengeExpired);
  return c;
}

}  // namespace pipeline
