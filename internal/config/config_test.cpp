/*
 * Exercises the record's accessors and crowdsec checks on objects built in memory, with no file
 * involved. The tables pair an input with the wanted duration or the exact error text, so a
 * changed message or a changed order of checks fails here. Each table case starts from a new
 * record, so no case depends on another.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <limits>

namespace config {
namespace {

using namespace std::chrono_literals;

TEST(CrowdSecConfig, BanDurationOrDefault) {
  struct Case {
    const char* text;
    orm::Duration want;
  } cases[] = {
      {"", 4h},       {"0s", 4h},       {"-5m", 4h},      {"soon", 4h},     {"4", 4h},
      {"90m", 90min}, {"1h30m", 90min}, {"250ms", 250ms}, {"9999999h", 4h},  // beyond the largest
                                                                             // duration: unparsable
  };
  // The bad texts end at the 4-hour fallback; "4" is among them since it has no unit. "90m" and
  // "1h30m" must give the same duration.
  for (const auto& c : cases) {
    CrowdSecConfig cs;
    cs.BanDuration = c.text;
    EXPECT_EQ(cs.BanDurationOrDefault(), c.want) << c.text;
  }
}

TEST(CrowdSecConfig, Window) {
  struct Case {
    int64_t minutes;
    orm::Duration want;
  } cases[] = {
      {10, 10min}, {0, 10min},  {-3, 10min},
      {1, 1min},   {45, 45min}, {std::numeric_limits<int64_t>::max(), orm::Duration::max()},
  };
  // The largest int64 of minutes does not fit in nanoseconds; Window must clamp it to the longest
  // duration, not wrap to a negative one.
  for (const auto& c : cases) {
    CrowdSecConfig cs;
    cs.WindowMinutes = c.minutes;
    EXPECT_EQ(cs.Window(), c.want) << c.minutes;
  }
}

TEST(Config, ValidateCrowdSecChecksOnlyWhenEnabled) {
  // A section that passes all checks. Each case then changes it, so an error can only come from
  // that change.
  auto enabled = [] {
    Config c;
    c.CrowdSec.Enabled = true;
    c.CrowdSec.LAPIURL = "http://127.0.0.1:8080";
    c.CrowdSec.MachineID = "pelorin";
    c.CrowdSec.Password = "geheim";
    return c;
  };
  const std::string missingLogin =
      "crowdsec.machine_id und crowdsec.password sind Pflicht — auf dem CrowdSec-Host mit `cscli "
      "machines add <id> --password <pw>` anlegen";
  const std::string negative =
      "crowdsec.score_threshold und crowdsec.window_minutes dürfen nicht negativ sein";
  struct Case {
    const char* name;
    void (*change)(Config&);
    std::string want;  // empty: accepted
  } cases[] = {
      {"complete", [](Config&) {}, ""},
      {"disabled with nothing set",
       [](Config& c) {
         // Back to the defaults, where Enabled is false and the URL empty; the values below would
         // be refused if reporting were on.
         c.CrowdSec = CrowdSecConfig{};
         c.CrowdSec.WindowMinutes = -1;
         c.CrowdSec.BanDuration = "0s";
       },
       ""},
      {"no url", [](Config& c) { c.CrowdSec.LAPIURL = ""; },
       "crowdsec.lapi_url fehlt (z. B. http://127.0.0.1:8080)"},
      {"no url and no login",
       [](Config& c) {
         // Two faults, one message: the URL is tested before the login.
         c.CrowdSec.LAPIURL = "";
         c.CrowdSec.Password = "";
       },
       "crowdsec.lapi_url fehlt (z. B. http://127.0.0.1:8080)"},
      {"no machine", [](Config& c) { c.CrowdSec.MachineID = ""; }, missingLogin},
      {"no password", [](Config& c) { c.CrowdSec.Password = ""; }, missingLogin},
      {"zero ban", [](Config& c) { c.CrowdSec.BanDuration = "0s"; },
       R"(ungültige crowdsec.ban_duration "0s" (erwartet z. B. "4h"))"},
      {"negative ban", [](Config& c) { c.CrowdSec.BanDuration = "-1h"; },
       R"(ungültige crowdsec.ban_duration "-1h" (erwartet z. B. "4h"))"},
      {"unparsable ban", [](Config& c) { c.CrowdSec.BanDuration = "vier stunden"; },
       R"(ungültige crowdsec.ban_duration "vier stunden" (erwartet z. B. "4h"))"},
      {"empty ban", [](Config& c) { c.CrowdSec.BanDuration = ""; }, ""},
      {"bad ban before negative window",
       [](Config& c) {
         // The duration is tested before the sign of the window, so its message wins.
         c.CrowdSec.BanDuration = "x";
         c.CrowdSec.WindowMinutes = -1;
       },
       R"(ungültige crowdsec.ban_duration "x" (erwartet z. B. "4h"))"},
      {"negative window", [](Config& c) { c.CrowdSec.WindowMinutes = -1; }, negative},
      {"negative threshold", [](Config& c) { c.CrowdSec.ScoreThreshold = -1; }, negative},
      {"zero threshold and window",
       [](Config& c) {
         c.CrowdSec.ScoreThreshold = 0;
         c.CrowdSec.WindowMinutes = 0;
       },
       ""},
      {"largest window", [](Config& c) { c.CrowdSec.WindowMinutes = 153722867; }, ""},
      {"window beyond a duration", [](Config& c) { c.CrowdSec.WindowMinutes = 153722868; },
       "crowdsec.window_minutes ist zu groß (max. 153722867)"},
  };
  for (const auto& c : cases) {
    Config cfg = enabled();
    c.change(cfg);
    auto st = cfg.ValidateCrowdSec();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
      continue;
    }
    // Has to be fatal, since the next line reads an error that only a refused status is sure to
    // hold.
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.want) << c.name;
  }
}

TEST(Config, DerivedValues) {
  Config c;
  EXPECT_EQ(c.Address(), "127.0.0.1:8080");
  EXPECT_EQ(c.AccessTokenTTL(), 1h);
  c.Host = "::";
  c.Port = 9090;
  EXPECT_EQ(c.Address(), ":::9090");
  // validate would refuse this count, but the accessor can be called without it and has to clamp.
  c.AccessTokenTTLMinutes = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(c.AccessTokenTTL(), orm::Duration::max());
}

TEST(Config, EncryptionKeyBytes) {
  Config c;
  std::string key(32, '\0');
  // The bytes run from 0 to 217, so the key holds a zero byte and bytes above 127; both must
  // survive the round trip.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(i * 7);
  c.EncryptionKey = orm::base64URLEncode(key);
  auto got = c.EncryptionKeyBytes();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, key);

  // 31 bytes still make valid base64, so this reaches the length check and not the decoding error.
  c.EncryptionKey = orm::base64URLEncode(key.substr(0, 31));
  ASSERT_FALSE(c.EncryptionKeyBytes());
  EXPECT_EQ(c.EncryptionKeyBytes().error().text(),
            "encryption_key muss 32 Bytes lang sein (ist 31)");

  c.EncryptionKey = orm::base64Encode(key);  // padded standard alphabet
  ASSERT_FALSE(c.EncryptionKeyBytes());
  // Only the start is compared, because the position that follows depends on the key's characters.
  EXPECT_TRUE(c.EncryptionKeyBytes().error().text().starts_with(
      "encryption_key ist kein gültiges base64: illegal base64 data at input byte "))
      << c.EncryptionKeyBytes().error().text();
}

}  // namespace
}  // namespace config
