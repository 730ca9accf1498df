#include <ctime>

#include "internal/api/controllers/answers.h"
#include "internal/api/controllers/controllers.h"
#include "internal/api/controllers/errors.h"
#include "internal/api/controllers/requests.h"
#include "internal/api/controllers/views.h"
#include "internal/services/apikey_service.h"

namespace controllers {

namespace {

// More days than lie between year 1 and year 9999; keeps the day count inside the calendar
// arithmetic's int.
constexpr int64_t kMaxExpiryDays = 3'700'000;

// now plus days in the server's local calendar, the time of day kept (the zone's own rules
// decide the offset of the day reached, which may differ from now's across a daylight-saving
// change).
orm::Time addLocalDays(const orm::Time& now, int64_t days) {
  const std::time_t t = static_cast<std::time_t>(now.unix());
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_mday += static_cast<int>(days);
  local.tm_isdst = -1;
  const std::time_t at = std::mktime(&local);
  return orm::Time::fromUnix(static_cast<int64_t>(at), now.nanos())
      .withOffset(static_cast<int32_t>(local.tm_gmtoff));
}

}  // namespace

orm::Status APIKeyController::List(server::Ctx& c) const {
  auto keys = keys_->List(c.Context());
  if (!keys) return orm::fail(keys.error());
  return writeJSON(c, 200, viewList(*keys, toKeyView));
}

orm::Status APIKeyController::Create(server::Ctx& c) const {
  createKeyRequest in;
  if (auto st = bindBody(c, in); !st) return st;
  if (in.Name.empty()) return orm::fail(server::NewError(400, "name ist erforderlich"));
  auto user = currentUser(c);
  if (!user) return orm::fail(user.error());
  std::optional<orm::Time> expiresAt;
  if (in.ExpiresInDays > 0) {
    // RFC 3339 has four-digit years: an expiry past 9999, here or in UTC (the stored and
    // listed form), could be stored but never shown.
    if (in.ExpiresInDays <= kMaxExpiryDays)
      expiresAt = addLocalDays(keys_->Now(), in.ExpiresInDays);
    if (!expiresAt || expiresAt->civil().year > 9999 || expiresAt->utc().civil().year > 9999)
      return orm::fail(server::NewError(422, "expires_in_days ist zu groß"));
  }
  auto created = keys_->Create(c.Context(), in.Name, in.Scope, expiresAt, (*user)->ID);
  if (!created) return orm::fail(mapServiceError(created.error()));
  orm::ojson j = orm::ojson::object();
  j["api_key"] = toKeyView(created->Record);
  j["key"] = created->Key;
  return writeJSON(c, 201, j);
}

orm::Status APIKeyController::Revoke(server::Ctx& c) const {
  auto id = paramID(c);
  if (!id) return orm::fail(id.error());
  if (auto st = keys_->Revoke(c.Context(), *id); !st) return orm::fail(mapServiceError(st.error()));
  return writeNoContent(c);
}

}  // namespace controllers
