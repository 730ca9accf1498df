/*
 * Decides whether a configuration is usable and turns its raw fields into the values the program
 * works with. generateDefault makes the record that a file is then read over, so a secret the file
 * lacks is already filled in; validate runs on the result and stops at the first failing check.
 * The duration accessors fall back or clamp rather than fail, so they also work on a record that
 * was never validated.
 */
#include "internal/config/config.h"

#include <fmt/format.h>

#include <limits>

#include "internal/config/rules.h"

namespace config {

namespace {

using namespace std::chrono_literals;
using orm::Duration;

constexpr int64_t kJWTSecretBytes = 48;
constexpr int64_t kEncryptionKeyBytes = 32;
constexpr size_t kMinJWTSecret = 32;

// The largest count of `unit` whose nanoseconds still fit a duration.
constexpr int64_t maxCount(Duration unit) {
  // A minute is 60,000,000,000 ns, so the largest int64 divided by it, rounded down, gives
  // 153722867 minutes; for seconds it is 9223372036.
  return std::numeric_limits<Duration::rep>::max() / unit.count();
}

// Counts of minutes and seconds whose duration would overflow are refused.
orm::Status checkFits(int64_t n, Duration unit, std::string_view key) {
  // Compares counts, not durations, so the test cannot overflow itself. Negative counts pass here;
  // a caller that refuses them tests the sign first.
  if (n > maxCount(unit)) return orm::failf("{} ist zu groß (max. {})", key, maxCount(unit));
  return {};
}

orm::Status validateCrowdSec(const CrowdSecConfig& c) {
  if (!c.Enabled) return {};
  if (c.LAPIURL.empty())
    return orm::fail(orm::Error("crowdsec.lapi_url fehlt (z. B. http://127.0.0.1:8080)"));
  if (c.MachineID.empty() || c.Password.empty())
    return orm::fail(orm::Error(
        "crowdsec.machine_id und crowdsec.password sind Pflicht — auf dem CrowdSec-Host mit "
        "`cscli machines add <id> --password <pw>` anlegen"));
  // Empty is accepted because BanDurationOrDefault then gives 4 hours. A text such as "0s" would
  // give 4 hours as well, so it is refused instead of being replaced unnoticed.
  if (!c.BanDuration.empty()) {
    auto d = orm::parseDuration(c.BanDuration);
    if (!d || *d <= Duration::zero())
      return orm::failf("ungültige crowdsec.ban_duration {} (erwartet z. B. \"4h\")",
                        orm::quote(c.BanDuration));
  }
  // Zero passes: Window turns 0 minutes into 10.
  if (c.ScoreThreshold < 0 || c.WindowMinutes < 0)
    return orm::fail(orm::Error(
        "crowdsec.score_threshold und crowdsec.window_minutes dürfen nicht negativ sein"));
  return checkFits(c.WindowMinutes, 1min, "crowdsec.window_minutes");
}

}  // namespace

std::string Config::IPHashSaltOrDefault() const {
  return IPHashSalt.empty() ? std::string(kDefaultIPHashSalt) : IPHashSalt;
}

Duration CrowdSecConfig::BanDurationOrDefault() const {
  auto d = orm::parseDuration(BanDuration);
  if (!d || *d <= Duration::zero()) return 4h;
  return *d;
}

Duration CrowdSecConfig::Window() const {
  if (WindowMinutes < 1) return 10min;
  return orm::durationOf(WindowMinutes, 1min);
}

orm::Result<std::string> Config::EncryptionKeyBytes() const {
  auto key = orm::base64URLDecode(EncryptionKey);
  if (!key) return orm::fail(orm::wrap(key.error(), "encryption_key ist kein gültiges base64"));
  // Decoding alone proves nothing about the length: 42 characters can decode without error to 31
  // bytes.
  if (key->size() != static_cast<size_t>(kEncryptionKeyBytes))
    return orm::failf("encryption_key muss 32 Bytes lang sein (ist {})", key->size());
  return key;
}

Duration Config::AccessTokenTTL() const { return orm::durationOf(AccessTokenTTLMinutes, 1min); }

std::string Config::Address() const { return fmt::format("{}:{}", Host, Port); }

orm::Status Config::ValidateCrowdSec() const { return validateCrowdSec(CrowdSec); }

namespace detail {

Config generateDefault() {
  Config c;
  // 48 random bytes become 64 characters, twice the minimum that validate asks for; the 32 bytes
  // below become 43.
  c.JWTSecret = RandomSecret(kJWTSecretBytes);
  c.EncryptionKey = RandomSecret(kEncryptionKeyBytes);
  return c;
}

orm::Status validate(const Config& c) {
  // Measures the text as written, not decoded bytes.
  if (c.JWTSecret.size() < kMinJWTSecret)
    return orm::fail(orm::Error(
        "jwt_secret ist zu kurz (min. 32 Zeichen) — bitte config.json löschen und neu generieren "
        "lassen"));
  if (auto key = c.EncryptionKeyBytes(); !key) return orm::fail(key.error());
  if (c.Port < 1 || c.Port > 65535) return orm::failf("ungültiger Port: {}", c.Port);
  if (c.AccessTokenTTLMinutes <= 0)
    return orm::fail(orm::Error("access_token_ttl_minutes muss > 0 sein"));
  if (auto st = checkFits(c.AccessTokenTTLMinutes, 1min, "access_token_ttl_minutes"); !st)
    return st;
  if (c.LogLevel != "debug" && c.LogLevel != "info" && c.LogLevel != "warn" &&
      c.LogLevel != "error")
    return orm::failf("ungültiges log_level {} (erlaubt: debug, info, warn, error)",
                      orm::quote(c.LogLevel));
  if (c.APIKeyRateLimitPerMinute < 0)
    return orm::fail(orm::Error("api_key_rate_limit_per_minute darf nicht negativ sein"));
  if (c.LoginMaxAttempts < 0)
    return orm::fail(orm::Error("login_max_attempts darf nicht negativ sein"));
  if (auto st = validateCrowdSec(c.CrowdSec); !st) return st;
  return checkFits(c.Altcha.TimeoutSeconds, 1s, "altcha.timeout_seconds");
}

}  // namespace detail

}  // namespace config
