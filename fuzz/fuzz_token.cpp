// The challenge-token parser. The first byte picks the mode: a raw token (splitting, base64 and
// MAC checks) or a payload signed with the fuzzer's secret, so that the JSON decoding behind the
// MAC is reached. Whatever decodes must survive the time checks and sign back to a valid token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/pipeline/pow.h"
#include "internal/pipeline/token.h"
#include "orm/base/base64.h"
#include "orm/base/digest.h"

namespace {

constexpr std::string_view kSecret = "fuzz-signing-secret";

std::string signedToken(std::string_view json) {
  std::string payload = orm::base64URLEncode(json);
  orm::Digest mac = orm::hmacSHA256(kSecret, payload);
  return payload + "." +
         orm::base64URLEncode(
             std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool sign = data[0] & 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string token = sign ? signedToken(input) : std::string(input);

  const orm::Time nows[] = {orm::Time::fromUnix(1700000000), orm::Time::fromUnix(0),
                            orm::Time::fromUnix(-62135596800), orm::Time::fromUnix(253402300799)};
  for (const orm::Time& now : nows) {
    auto c = pipeline::VerifyChallenge(token, kSecret, now);
    if (!c) {
      check(orm::is(c.error(), pipeline::ErrChallengeInvalid) ||
            orm::is(c.error(), pipeline::ErrChallengeExpired));
      continue;
    }
    check(c->ExpiresAt >= now.unix());
    for (int64_t sec : {int64_t{0}, int64_t{1}, int64_t{5}, int64_t{9223372036}})
      (void)c->MinFillElapsed(std::chrono::seconds(sec), now);
    (void)c->MinFillElapsed(orm::Duration::max(), now);
    (void)c->MinFillElapsed(orm::Duration::min(), now);
    (void)pipeline::VerifyPow(token, input, c->PowDifficulty);

    // What was read signs back to a token that reads the same.
    auto again = pipeline::VerifyChallenge(c->Sign(kSecret), kSecret, now);
    check(again.has_value());
    check(again->Site == c->Site && again->Origin == c->Origin && again->Nonce == c->Nonce &&
          again->IssuedAt == c->IssuedAt && again->ExpiresAt == c->ExpiresAt &&
          again->PowDifficulty == c->PowDifficulty);
  }
  return 0;
}
