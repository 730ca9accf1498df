/*
 * Checks the tenant rules on daily quota, fill time, origins, confirmations and country screening.
 * The tests walk tables of inputs and wanted answers, set only the fields that the rule under test
 * reads, and stream the input after the check so that a failure names its row. Limits,
 * confirmation and screening rows get a fresh Tenant, so no row inherits a field from the one
 * before.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "internal/domain/records.h"

namespace domain {
namespace {

using Countries = std::optional<std::vector<std::string>>;

TEST(TenantLimits, EffectiveDailyQuotaAndMinFill) {
  // Zero and negative quotas both mean the default of 100, while 1 must stay 1: the default is no
  // lower bound.
  for (const auto& [quota, want] :
       std::vector<std::pair<int64_t, int64_t>>{{0, 100}, {-5, 100}, {1, 1}, {250, 250}}) {
    Tenant t;
    t.DailyQuota = quota;
    EXPECT_EQ(t.EffectiveDailyQuota(), want) << quota;
  }
  // The rows 9223372036 and 9223372037 stand on either side of the last whole second that 64-bit
  // nanoseconds can count.
  for (const auto& [secs, want] : std::vector<std::pair<int64_t, orm::Duration>>{
           {0, orm::Duration::zero()},
           {-3, orm::Duration::zero()},
           {1, std::chrono::seconds(1)},
           {4, std::chrono::seconds(4)},
           // Beyond a duration's range: held at the largest, never wrapped to negative.
           {9223372036, std::chrono::seconds(9223372036)},
           {9223372037, orm::Duration::max()},
           {INT64_MAX, orm::Duration::max()}}) {
    Tenant t;
    t.MinFillSeconds = secs;
    EXPECT_EQ(t.EffectiveMinFill(), want) << secs;
  }
}

TEST(TenantOrigins, ExactMatchOnly) {
  Tenant t;
  // The empty entry belongs to the last row below: an empty origin is refused even when the list
  // holds an equal string.
  t.Origins = {"https://shop.example", "http://localhost:8080", ""};
  struct Case {
    std::string origin;
    bool want;
  };
  // A trailing slash, one upper-case letter or a missing port is each enough to lose the match.
  for (const auto& c : std::vector<Case>{{"https://shop.example", true},
                                         {"http://localhost:8080", true},
                                         {"https://shop.example/", false},
                                         {"https://Shop.example", false},
                                         {"http://localhost", false},
                                         {"", false}}) {
    EXPECT_EQ(t.OriginAllowed(c.origin), c.want) << c.origin;
  }
  EXPECT_FALSE(Tenant{}.OriginAllowed("https://shop.example"));
}

TEST(TenantConfirmation, NeedsFlagReplyAddressAndBody) {
  struct Case {
    bool enabled;
    std::string body, replyTo;
    bool want;
  };
  // A body of nothing but white space counts as no body.
  for (const auto& c : std::vector<Case>{{true, "Danke!", "kunde@example.org", true},
                                         {false, "Danke!", "kunde@example.org", false},
                                         {true, "Danke!", "", false},
                                         {true, " \n\t\r\n ", "kunde@example.org", false},
                                         {true, "", "kunde@example.org", false}}) {
    Tenant t;
    t.ConfirmEnabled = c.enabled;
    t.ConfirmBody = c.body;
    EXPECT_EQ(t.WantsConfirmation(c.replyTo), c.want) << c.enabled << " " << c.replyTo;
  }
}

TEST(TenantGeo, Screening) {
  struct Case {
    std::string mode;
    Countries countries;
    std::string country;
    bool want;
  };
  // An empty mode and "off" ignore the list, and "deny" with a null or empty list refuses nobody.
  // An empty country passes even under "allow". A mode that is not known works like "deny": with
  // US listed, US is refused and FR passes.
  const std::vector<Case> cases = {
      {"", Countries{{"US"}}, "US", true},
      {"off", Countries{{"US"}}, "US", true},
      {"deny", std::nullopt, "US", true},
      {"deny", Countries{std::vector<std::string>{}}, "US", true},
      {"allow", Countries{{"EU"}}, "US", false},
      {"allow", Countries{{"EU"}}, "DE", true},
      {"allow", Countries{{"EU"}}, "", true},
      {"deny", Countries{{" dach "}}, "AT", false},
      {"deny", Countries{{"DACH"}}, "US", true},
      {"allow", Countries{{"ch", "US"}}, "CH", true},
      {"bogus", Countries{{"US"}}, "US", false},
      {"bogus", Countries{{"US"}}, "FR", true},
  };
  for (const auto& c : cases) {
    Tenant t;
    t.GeoMode = c.mode;
    t.GeoCountries = c.countries;
    EXPECT_EQ(t.GeoAllowed(c.country), c.want) << c.mode << " " << c.country;
  }
}

}  // namespace
}  // namespace domain
