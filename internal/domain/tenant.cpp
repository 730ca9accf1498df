/*
 * Answers questions about a tenant's settings, replacing unset or unusable values by a default
 * that each method chooses itself.
 */
#include <algorithm>
#include <chrono>

#include "internal/common/textutil.h"
#include "internal/domain/records.h"
#include "internal/geo/geo.h"

namespace domain {

namespace {
constexpr int64_t kDefaultDailyQuota = 100;
}  // namespace

int64_t Tenant::EffectiveDailyQuota() const {
  // Zero and negative quotas mean the default: 0 gives 100, while 1 stays 1.
  return DailyQuota >= 1 ? DailyQuota : kDefaultDailyQuota;
}

orm::Duration Tenant::EffectiveMinFill() const {
  if (MinFillSeconds < 1) return orm::Duration::zero();
  // Held at the largest duration: a huge setting must not wrap round to a negative minimum.
  return orm::durationOf(MinFillSeconds, std::chrono::seconds(1));
}

bool Tenant::OriginAllowed(std::string_view origin) const {
  // An empty origin is refused before the list is searched; the match is exact.
  if (origin.empty()) return false;
  return std::find(Origins.begin(), Origins.end(), origin) != Origins.end();
}

bool Tenant::WantsConfirmation(std::string_view replyTo) const {
  return ConfirmEnabled && !replyTo.empty() && !common::TrimSpace(ConfirmBody).empty();
}

bool Tenant::GeoAllowed(std::string_view country) const {
  if (GeoMode.empty() || GeoMode == "off") return true;
  // Without a country list or a known country the answer is yes, even in "allow" mode.
  if (!GeoCountries || GeoCountries->empty() || country.empty()) return true;
  auto codes = geo::Expand(*GeoCountries);
  bool listed = codes.contains(std::string(country));
  // Any mode other than "allow" that gets here blocks the listed countries.
  return GeoMode == "allow" ? listed : !listed;
}

}  // namespace domain
