#pragma once
// Administration of tenants: input rules and normalisation, and the Tessarin tenant that scopes
// each tenant's submissions (created with the tenant, archived when it is deleted).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/records.h"
#include "internal/storage/repositories/tenant_repository.h"
#include "orm/base/error.h"
#include "orm/model/record.h"
#include "orm/sql/db.h"

namespace services {

inline const orm::Error ErrNameRequired{"name ist erforderlich"};
inline const orm::Error ErrInvalidRecipient{"ungültige empfänger-adresse"};
inline const orm::Error ErrInvalidOrigin{"ungültiger origin (erwartet: https://www.example.com)"};
inline const orm::Error ErrInvalidGeoMode{"ungültiger geo_mode (erlaubt: off, allow, deny)"};
inline const orm::Error ErrInvalidCountry{
    "ungültiges land/region (erwartet: DE, EU, EEA, EUROPE, DACH …)"};
inline const orm::Error ErrGeoAllowEmpty{
    "geo_mode 'allow' braucht mindestens ein land oder eine region"};
inline const orm::Error ErrConfirmBodyMissing{"eingangsbestätigung braucht einen text"};
inline const orm::Error ErrConfirmBodyTooLong{
    "text der eingangsbestätigung ist zu lang (max. 5000 zeichen)"};
// Given as "ungültige route_id: <cause>" for a route_id that is no ID text.
inline const orm::Error ErrInvalidRouteID{"ungültige route_id"};

// The body of a tenant create or update.
struct TenantInput {
  std::string Name;
  std::string Recipient;
  std::vector<std::string> Origins;
  int64_t DailyQuota = 0;
  int64_t PowDifficulty = 0;
  // Absent: an update keeps the stored flag (the admin form has no such control and sends none),
  // a create leaves ALTCHA off.
  std::optional<bool> AltchaEnabled;
  int64_t SpamThreshold = 0;
  int64_t MinFillSeconds = 0;
  std::string RouteID;  // ID text; empty for the shared route
  bool Active = false;
  std::string GeoMode;
  std::vector<std::string> GeoCountries;
  bool ConfirmEnabled = false;
  std::string ConfirmBody;

  ORM_FIELDS(TenantInput, ORM_FJ(Name, "", "name"), ORM_FJ(Recipient, "", "recipient"),
             ORM_FJ(Origins, "", "origins"), ORM_FJ(DailyQuota, "", "daily_quota"),
             ORM_FJ(PowDifficulty, "", "pow_difficulty"),
             ORM_FJ(AltchaEnabled, "", "altcha_enabled"),
             ORM_FJ(SpamThreshold, "", "spam_threshold"),
             ORM_FJ(MinFillSeconds, "", "min_fill_seconds"), ORM_FJ(RouteID, "", "route_id"),
             ORM_FJ(Active, "", "active"), ORM_FJ(GeoMode, "", "geo_mode"),
             ORM_FJ(GeoCountries, "", "geo_countries"),
             ORM_FJ(ConfirmEnabled, "", "confirm_enabled"), ORM_FJ(ConfirmBody, "", "confirm_body"))
};

class TenantService {
 public:
  explicit TenantService(repositories::TenantRepository tenants) : tenants_(tenants) {}

  orm::Result<domain::Tenant> Create(const orm::Context& ctx, const TenantInput& in) const;
  orm::Result<domain::Tenant> Update(const orm::Context& ctx, const orm::ID& id,
                                     const TenantInput& in) const;
  orm::Result<domain::Tenant> SetActive(const orm::Context& ctx, const orm::ID& id,
                                        bool active) const;
  // A fresh signing secret; challenges signed with the old one stop verifying at once.
  orm::Result<domain::Tenant> RotateSecret(const orm::Context& ctx, const orm::ID& id) const;
  // Refused while queued mail of the tenant exists; the tenant's submissions stay stored under
  // its archived Tessarin tenant.
  orm::Status Delete(const orm::Context& ctx, const orm::ID& id) const;
  orm::Result<domain::Tenant> Get(const orm::Context& ctx, const orm::ID& id) const;
  // Oldest first.
  orm::Result<std::vector<domain::Tenant>> List(const orm::Context& ctx) const;

 private:
  repositories::TenantRepository tenants_;
};

namespace detail {
// The rules of a tenant input in their fixed order; the first failure is the result.
orm::Status validateTenantInput(const TenantInput& in);
// The bare address of one RFC 5322 address; ErrInvalidRecipient otherwise.
orm::Result<std::string> normalizeRecipient(std::string_view recipient);
// Trimmed, one trailing "/" dropped, empty entries dropped; order and repeats stay.
std::vector<std::string> normalizeOrigins(const std::vector<std::string>& origins);
// Trimmed and upper case, empty entries and repeats dropped; absent when nothing is left.
std::optional<std::vector<std::string>> normalizeGeoCountries(
    const std::vector<std::string>& countries);
// Whether an origin (already trimmed) is an http or https URL with a host and no path.
bool validOrigin(std::string_view origin);
}  // namespace detail

}  // namespace services
