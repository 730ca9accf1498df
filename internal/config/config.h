#pragma once
// The configuration file config.json: its record with built-in defaults, its creation with
// generated secrets when missing, and its checks.

#include <cstdint>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/common.h"

namespace config {

using common::RandomSecret;

// The salt of client-address hashes when the file names none.
inline constexpr std::string_view kDefaultIPHashSalt = "qbtxlz:";

// The `crowdsec` section: reporting of abusive addresses to a CrowdSec Local API.
struct CrowdSecConfig {
  bool Enabled = false;
  std::string LAPIURL;
  std::string MachineID;
  std::string Password;
  int64_t ScoreThreshold = 100;
  int64_t WindowMinutes = 10;
  std::string BanDuration = "4h";
  std::string DecisionType = "ban";
  std::string Origin = "crowdsec";
  std::string Scenario = "vantrel/pelorin";
  bool InsecureSkipVerify = false;

  // BanDuration as a duration; 4 hours when it is empty, unparsable, zero or negative.
  orm::Duration BanDurationOrDefault() const;
  // WindowMinutes minutes; 10 minutes below 1.
  orm::Duration Window() const;
};

// The `altcha` section: the external ALTCHA verifier.
struct AltchaConfig {
  std::string URL;
  std::string Token;
  int64_t TimeoutSeconds = 0;
};

// The whole file. The member initialisers are the defaults of a new file, secrets aside.
struct Config {
  std::string Host = "127.0.0.1";
  int64_t Port = 8080;
  std::string DatabasePath = "gateway.db";
  std::string DatabaseDSN;
  std::string JWTSecret;
  std::string EncryptionKey;
  int64_t AccessTokenTTLMinutes = 60;
  std::string AdminInitialPassword;
  std::string LogLevel = "info";
  bool AccessLog = true;
  int64_t APIKeyRateLimitPerMinute = 120;
  int64_t LoginMaxAttempts = 10;
  std::vector<std::string> TrustedProxies;
  std::string ProxyHeader;
  // Salt of the stored client-address hashes; empty means kDefaultIPHashSalt, which earlier
  // hashes were made with. Written to the file only when set.
  std::string IPHashSalt;
  CrowdSecConfig CrowdSec;
  AltchaConfig Altcha;

  // EncryptionKey decoded from unpadded base64url: exactly 32 bytes.
  orm::Result<std::string> EncryptionKeyBytes() const;
  // AccessTokenTTLMinutes minutes.
  orm::Duration AccessTokenTTL() const;
  // "host:port", the listen address (no brackets around an IPv6 host).
  std::string Address() const;
  // IPHashSalt, or kDefaultIPHashSalt when it is empty.
  std::string IPHashSaltOrDefault() const;
  // The CrowdSec section's checks when reporting is enabled; otherwise no error.
  orm::Status ValidateCrowdSec() const;
};

// Loads the file at path. A missing file is created with the defaults and two fresh secrets
// (mode 0600) and a line saying so goes to `console`. An existing file is read over the
// defaults (member names match without regard to letter case) and checked; when it lacks a
// secret, the one generated is written back into it so that later starts use the same one. The
// write-back changes nothing else in the file, makes it owner-only (a stricter mode stays), and
// replaces it atomically.
//
// beforeNewKey, when given, is asked before a generated encryption_key is written (a new file,
// or one without the key) with the configuration that would be used; its error ends the load
// with nothing written. The start uses it to refuse a new key for a database that holds values
// sealed with the old one.
//
// unknownKeys, when given, receives the keys of the file that the record does not read (nested
// ones behind their section, "crowdsec.enabeld"); the load ignores them, the caller can name them
// once logging is set up.
using KeyGuard = std::function<orm::Status(const Config&)>;
orm::Result<Config> LoadFrom(const std::string& path, std::ostream& console = std::cout,
                             const KeyGuard& beforeNewKey = {},
                             std::vector<std::string>* unknownKeys = nullptr);

}  // namespace config
