#pragma once
// The plain records the gateway stores. Member names are the storage names (columns, query
// conditions), the tag texts are their storage declarations, and the JSON keys are those used
// when a record itself is encoded ("-": never, e.g. secrets and the record's own ID).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orm/base/id.h"
#include "orm/base/time.h"
#include "orm/model/record.h"

namespace domain {

// One customer site whose form posts are accepted.
struct Tenant {
  orm::ID ID;
  orm::Time CreatedAt;
  orm::Time UpdatedAt;
  std::string Name;
  orm::ID OrmTenantID;  // scopes the site's submissions and nonces; fixed at creation
  std::string SiteKey;
  std::string SigningSecret;
  std::string Recipient;
  std::vector<std::string> Origins;
  int64_t DailyQuota = 0;
  int64_t PowDifficulty = 0;
  bool AltchaEnabled = false;
  int64_t SpamThreshold = 0;
  int64_t MinFillSeconds = 0;
  bool ConfirmEnabled = false;
  std::string ConfirmBody;
  std::optional<orm::ID> RouteID;  // absent: the shared route
  std::string GeoMode;
  std::optional<std::vector<std::string>> GeoCountries;  // absent stays null in views
  bool Active = false;

  // DailyQuota when it is 1 or more, else 100.
  int64_t EffectiveDailyQuota() const;
  // MinFillSeconds when it is 1 or more, else zero.
  orm::Duration EffectiveMinFill() const;
  // Exact, byte-for-byte match against Origins; an empty origin never matches.
  bool OriginAllowed(std::string_view origin) const;
  bool WantsConfirmation(std::string_view replyTo) const;
  // Country screening; an empty country (not determined) always passes.
  bool GeoAllowed(std::string_view country) const;

  ORM_FIELDS(Tenant, ORM_FJ(ID, "pk", "-"), ORM_FJ(CreatedAt, "autocreate", "created_at"),
             ORM_FJ(UpdatedAt, "autoupdate", "updated_at"), ORM_FJ(Name, "required", "name"),
             ORM_FJ(OrmTenantID, "unique,required,immutable", "-"),
             ORM_FJ(SiteKey, "unique,required", "site_key"),
             ORM_FJ(SigningSecret, "encrypted,required", "-"),
             ORM_FJ(Recipient, "required", "recipient"), ORM_FJ(Origins, "json", "origins"),
             ORM_FJ(DailyQuota, "", "daily_quota"), ORM_FJ(PowDifficulty, "", "pow_difficulty"),
             ORM_FJ(AltchaEnabled, "", "altcha_enabled"),
             ORM_FJ(SpamThreshold, "", "spam_threshold"),
             ORM_FJ(MinFillSeconds, "", "min_fill_seconds"),
             ORM_FJ(ConfirmEnabled, "", "confirm_enabled"), ORM_FJ(ConfirmBody, "", "confirm_body"),
             ORM_FJ(RouteID, "ref=SmtpRoute", "-"),
             ORM_FJ(GeoMode, "enum=|off|allow|deny,default=off", "geo_mode"),
             ORM_FJ(GeoCountries, "json", "geo_countries"), ORM_FJ(Active, "", "active"))
};

// One SMTP relay.
struct SmtpRoute {
  orm::ID ID;
  orm::Time CreatedAt;
  orm::Time UpdatedAt;
  std::string Name;
  std::string Host;
  int64_t Port = 0;
  std::string TLSMode;
  std::string Username;  // empty: no authentication
  std::string Password;
  std::string FromAddress;
  bool Shared = false;    // the one default route
  std::string LastError;  // empty after a success
  std::optional<orm::Time> LastSentAt;

  ORM_FIELDS(SmtpRoute, ORM_FJ(ID, "pk", "-"), ORM_FJ(CreatedAt, "autocreate", "created_at"),
             ORM_FJ(UpdatedAt, "autoupdate", "updated_at"), ORM_FJ(Name, "unique,required", "name"),
             ORM_FJ(Host, "required", "host"), ORM_FJ(Port, "", "port"),
             ORM_FJ(TLSMode, "enum=starttls|implicit|plain,default=starttls", "tls_mode"),
             ORM_FJ(Username, "", "username"), ORM_FJ(Password, "encrypted", "-"),
             ORM_FJ(FromAddress, "required", "from_address"), ORM_FJ(Shared, "", "shared"),
             ORM_FJ(LastError, "", "last_error"), ORM_FJ(LastSentAt, "", "last_sent_at"))
};

// An administrator account.
struct User {
  orm::ID ID;
  orm::Time CreatedAt;
  orm::Time UpdatedAt;
  std::string Username;
  std::string Email;
  std::string PasswordHash;
  std::string FirstName;
  std::string LastName;
  bool IsSystem = false;
  bool Active = false;
  std::optional<orm::Time> LastLoginAt;
  std::vector<std::string> Roles;

  // Whether one of the user's known roles grants the code. Activity and the system flag are
  // checked elsewhere.
  bool HasPermission(std::string_view code) const;
  // The codes of the user's known roles, in order of first appearance, each once.
  std::vector<std::string> PermissionCodes() const;
  std::vector<std::string> RoleNames() const;
  std::string FullName() const;

  ORM_FIELDS(User, ORM_FJ(ID, "pk", "-"), ORM_FJ(CreatedAt, "autocreate", "created_at"),
             ORM_FJ(UpdatedAt, "autoupdate", "updated_at"),
             ORM_FJ(Username, "unique,required", "username"), ORM_FJ(Email, "", "email"),
             ORM_FJ(PasswordHash, "required", "-"), ORM_FJ(FirstName, "", "first_name"),
             ORM_FJ(LastName, "", "last_name"), ORM_FJ(IsSystem, "", "is_system"),
             ORM_FJ(Active, "", "active"), ORM_FJ(LastLoginAt, "", "last_login_at"),
             ORM_FJ(Roles, "json", "roles"))
};

// A key for machine access to the admin API; it acts with its owner's roles.
struct APIKey {
  orm::ID ID;
  orm::Time CreatedAt;
  orm::Time UpdatedAt;
  std::string Name;
  std::string KeyHash;  // lower-case hex SHA-256 of the plain key
  std::string Prefix;
  orm::ID UserID;
  std::string Scope;
  std::optional<orm::Time> LastUsedAt;
  std::optional<orm::Time> ExpiresAt;  // absent: no expiry
  bool Revoked = false;

  // True exactly for the scope "read".
  bool IsReadOnly() const;

  ORM_FIELDS(APIKey, ORM_FJ(ID, "pk", "-"), ORM_FJ(CreatedAt, "autocreate", "created_at"),
             ORM_FJ(UpdatedAt, "autoupdate", "updated_at"), ORM_FJ(Name, "required", "name"),
             ORM_FJ(KeyHash, "unique,required", "-"), ORM_FJ(Prefix, "index", "prefix"),
             ORM_FJ(UserID, "ref=User", "-"),
             ORM_FJ(Scope, "enum=read|readwrite,default=readwrite", "scope"),
             ORM_FJ(LastUsedAt, "", "last_used_at"), ORM_FJ(ExpiresAt, "", "expires_at"),
             ORM_FJ(Revoked, "", "revoked"))
};

// A challenge nonce that was used once (tenant-bound). A second insert of the same value fails
// on uniqueness, which is how a replay shows.
struct Nonce {
  orm::ID ID;
  std::string Value;
  orm::Time UsedAt;
  orm::Time ExpiresAt;

  ORM_FIELDS(Nonce, ORM_F(ID, "pk"), ORM_F(Value, "unique,required"), ORM_F(UsedAt, "autocreate"),
             ORM_F(ExpiresAt, "required"))
};

// One queued mail.
struct OutboundMail {
  orm::ID ID;
  orm::Time CreatedAt;  // queue time; the daily quota counts by it
  orm::Time UpdatedAt;
  orm::ID TenantID;      // the tenant's own ID, not its Tessarin tenant
  orm::ID SubmissionID;  // the submission aggregate; deliberately no reference
  std::string Recipient;
  std::string ReplyTo;
  std::string Subject;
  std::string Body;
  bool Confirmation = false;  // to the sender; false: notification to the tenant
  std::string Status;
  int64_t Attempts = 0;
  orm::Time NextAttemptAt;
  std::string LastError;

  ORM_FIELDS(OutboundMail, ORM_FJ(ID, "pk", "-"), ORM_FJ(CreatedAt, "autocreate", "created_at"),
             ORM_FJ(UpdatedAt, "autoupdate", "updated_at"),
             ORM_FJ(TenantID, "ref=Tenant,required", "-"), ORM_FJ(SubmissionID, "required", "-"),
             ORM_FJ(Recipient, "required", "recipient"), ORM_FJ(ReplyTo, "", "reply_to"),
             ORM_FJ(Subject, "", "subject"), ORM_FJ(Body, "", "body"),
             ORM_FJ(Confirmation, "", "confirmation"),
             ORM_FJ(Status, "enum=pending|sent|failed,default=pending,index", "status"),
             ORM_FJ(Attempts, "", "attempts"), ORM_FJ(NextAttemptAt, "index", "next_attempt_at"),
             ORM_FJ(LastError, "", "last_error"))
};

// A manual or automatic block of an address, range, AS number or e-mail fragment.
struct BlocklistEntry {
  orm::ID ID;
  orm::Time CreatedAt;
  orm::Time UpdatedAt;
  std::string Kind;
  std::string Value;
  std::string Note;
  std::string Source;

  ORM_FIELDS(BlocklistEntry, ORM_FJ(ID, "pk", "-"), ORM_FJ(CreatedAt, "autocreate", "created_at"),
             ORM_FJ(UpdatedAt, "autoupdate", "updated_at"),
             ORM_FJ(Kind, "enum=ip|cidr|asn|email,required", "kind"),
             ORM_FJ(Value, "required", "value"), ORM_FJ(Note, "", "note"),
             ORM_FJ(Source, "enum=manual|auto,default=manual", "source"))
};

// A global block of a country or country group.
struct CountryBlock {
  orm::ID ID;
  orm::Time CreatedAt;
  orm::Time UpdatedAt;
  std::string Value;  // two-letter code or group name, upper case
  std::string Note;
  std::string Source;

  ORM_FIELDS(CountryBlock, ORM_FJ(ID, "pk", "-"), ORM_FJ(CreatedAt, "autocreate", "created_at"),
             ORM_FJ(UpdatedAt, "autoupdate", "updated_at"),
             ORM_FJ(Value, "unique,required", "value"), ORM_FJ(Note, "", "note"),
             ORM_FJ(Source, "enum=manual|auto,default=manual", "source"))
};

}  // namespace domain
