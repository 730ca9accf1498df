#pragma once
// The signed challenge token: "<payload>.<mac>", both unpadded base64url. The payload is the
// challenge as compact JSON; the MAC is HMAC-SHA-256 over the payload text, keyed with the
// tenant's signing secret as stored.

#include <cstdint>
#include <string>
#include <string_view>

#include "orm/base/error.h"
#include "orm/base/time.h"

namespace pipeline {

inline const orm::Error ErrChallengeInvalid{"challenge-token ungültig"};
inline const orm::Error ErrChallengeExpired{"challenge-token abgelaufen"};

// How long a token stays valid after issue.
inline constexpr int64_t kChallengeLifetimeSeconds = 600;

struct Challenge {
  std::string Site;
  std::string Origin;
  std::string Nonce;
  int64_t IssuedAt = 0;   // Unix seconds
  int64_t ExpiresAt = 0;  // Unix seconds, valid up to and including this second
  int PowDifficulty = 0;

  // The token text.
  std::string Sign(std::string_view secret) const;
  // True when at least min has passed since issue (never for an issue time in the future).
  bool MinFillElapsed(orm::Duration min, orm::Time now) const;
};

// A challenge with a fresh nonce from the secure random source (which throws when that source
// fails: no token is ever issued with a weak nonce).
Challenge NewChallenge(std::string site, std::string origin, int powDifficulty, orm::Time now);

// The challenge a token carries; ErrChallengeExpired when its exp second has passed,
// ErrChallengeInvalid for every other defect. Site and origin are for the caller to compare.
orm::Result<Challenge> VerifyChallenge(std::string_view token, std::string_view secret,
                                       orm::Time now);

}  // namespace pipeline
