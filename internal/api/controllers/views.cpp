/*
 * Builds the JSON objects that the admin controllers send for stored records. Fields are copied
 * one by one under fixed names, so a new record field stays out of the answers until a line is
 * added here. The order of the assignments sets the order of the members.
 */
#include "internal/api/controllers/views.h"

namespace controllers {

using orm::ojson;
using orm::toJson;

ojson toKeyView(const domain::APIKey& k) {
  ojson j = ojson::object();
  j["id"] = k.ID.String();
  j["name"] = k.Name;
  // Of the key itself only this prefix is shown.
  j["prefix"] = k.Prefix;
  j["scope"] = k.Scope;
  j["created_at"] = toJson(k.CreatedAt);
  j["last_used_at"] = toJson(k.LastUsedAt);
  j["expires_at"] = toJson(k.ExpiresAt);
  j["revoked"] = k.Revoked;
  return j;
}

ojson toProfile(const domain::User& u) {
  ojson j = ojson::object();
  j["id"] = u.ID.String();
  j["username"] = u.Username;
  j["email"] = u.Email;
  j["first_name"] = u.FirstName;
  j["last_name"] = u.LastName;
  // Worked out by the record from FullName, as permissions below is from PermissionCodes; clients
  // get the results and need not derive them.
  j["display_name"] = u.FullName();
  j["is_system"] = u.IsSystem;
  j["active"] = u.Active;
  j["roles"] = toJson(u.Roles);
  j["permissions"] = toJson(u.PermissionCodes());
  return j;
}

ojson toRouteView(const domain::SmtpRoute& r) {
  ojson j = ojson::object();
  j["id"] = r.ID.String();
  j["created_at"] = toJson(r.CreatedAt);
  j["name"] = r.Name;
  j["host"] = r.Host;
  j["port"] = r.Port;
  j["tls_mode"] = r.TLSMode;
  j["username"] = r.Username;
  // Tells only whether a password is stored: an empty one gives false, a filled one true, and the
  // value stays out of the answer.
  j["has_password"] = !r.Password.empty();
  j["from_address"] = r.FromAddress;
  j["shared"] = r.Shared;
  j["last_error"] = r.LastError;
  j["last_sent_at"] = toJson(r.LastSentAt);
  return j;
}

ojson toSubmissionView(const domain::Submission& s) {
  ojson j = ojson::object();
  // A submission's ID comes from AggregateID(), not from an ID member as in the other views.
  j["id"] = s.AggregateID().String();
  j["received_at"] = toJson(s.ReceivedAt);
  j["origin"] = s.Origin;
  j["ip_hash"] = s.IPHash;
  j["form_id"] = s.FormID;
  j["fields"] = toJson(s.Fields);
  j["reply_to"] = s.ReplyTo;
  j["score"] = s.Score;
  j["score_reasons"] = toJson(s.ScoreReasons);
  j["status"] = s.Status;
  j["reason"] = s.Reason;
  j["route_name"] = s.RouteName;
  j["sent_at"] = toJson(s.SentAt);
  return j;
}

ojson toTenantView(const domain::Tenant& t) {
  ojson j = ojson::object();
  j["id"] = t.ID.String();
  j["created_at"] = toJson(t.CreatedAt);
  j["name"] = t.Name;
  j["site_key"] = t.SiteKey;
  j["recipient"] = t.Recipient;
  j["origins"] = toJson(t.Origins);
  j["daily_quota"] = t.DailyQuota;
  j["pow_difficulty"] = t.PowDifficulty;
  j["spam_threshold"] = t.SpamThreshold;
  j["min_fill_seconds"] = t.MinFillSeconds;
  // A tenant without a route shows an empty string, not null, so clients can read route_id as a
  // string in both cases.
  j["route_id"] = t.RouteID ? t.RouteID->String() : std::string();
  j["active"] = t.Active;
  j["geo_mode"] = t.GeoMode;
  j["geo_countries"] = toJson(t.GeoCountries);
  j["confirm_enabled"] = t.ConfirmEnabled;
  j["confirm_body"] = t.ConfirmBody;
  return j;
}

ojson toBlockEntryView(const domain::BlocklistEntry& e) {
  ojson j = ojson::object();
  j["id"] = e.ID.String();
  j["created_at"] = toJson(e.CreatedAt);
  j["kind"] = e.Kind;
  j["value"] = e.Value;
  j["note"] = e.Note;
  j["source"] = e.Source;
  return j;
}

// The token comes from the caller and is not part of the user record. The user member is the full
// profile, so a login already delivers the roles and permissions.
ojson loginResponse(std::string_view token, const domain::User& u) {
  ojson j = ojson::object();
  j["token"] = token;
  j["user"] = toProfile(u);
  return j;
}

}  // namespace controllers
