/*
 * Turns service errors into the status errors that an HTTP answer is built from. The tenant, route
 * and submission mappers test the errors of their own area first and hand the rest to
 * mapServiceError, which returns whatever it does not know unchanged. The first match decides the
 * status, and the functions keep no state.
 */
#include "internal/api/controllers/errors.h"

#include <initializer_list>

#include "internal/api/server/app.h"
#include "internal/services/apikey_service.h"
#include "internal/services/errors.h"
#include "internal/services/route_service.h"
#include "internal/services/submission_service.h"
#include "internal/services/tenant_service.h"
#include "internal/services/text_input.h"
#include "internal/services/user_service.h"

namespace controllers {

namespace {

// Stops at the first target that matches; an empty list gives false. The list holds pointers, so
// the target errors are not copied into it.
bool isAny(const orm::Error& err, std::initializer_list<const orm::Error*> targets) {
  for (const orm::Error* t : targets)
    if (orm::is(err, *t)) return true;
  return false;
}

}  // namespace

orm::Error mapServiceError(const orm::Error& err) {
  if (isAny(err, {&services::ErrNotFound, &services::ErrNoRecord}))
    return server::NewError(404, "nicht gefunden");
  // The answer takes the text of err, not of the matched target, so wording that a service puts
  // around these errors is shown to the client.
  if (isAny(err, {&services::ErrUsernameTaken, &services::ErrPasswordTooShort,
                  &services::ErrInvalidUsername, &services::ErrUnknownRole,
                  &services::ErrInvalidScope, &services::ErrInvalidText}))
    return server::NewError(422, err.text());
  if (orm::is(err, services::ErrSystemUser)) return server::NewError(403, err.text());
  // Client mistakes that only the database catches; their own texts would show internals.
  if (services::IsUniqueViolation(err)) return server::NewError(409, "existiert bereits");
  if (orm::is(err, services::ErrStillReferenced))
    return server::NewError(409, "wird noch verwendet");
  if (orm::is(err, services::ErrVersionConflict))
    return server::NewError(409, "wurde gleichzeitig geändert — bitte neu laden");
  return err;
}

orm::Error mapTenantError(const orm::Error& err) {
  if (isAny(err, {&services::ErrNameRequired, &services::ErrInvalidRecipient,
                  &services::ErrInvalidOrigin, &services::ErrInvalidGeoMode,
                  &services::ErrInvalidCountry, &services::ErrGeoAllowEmpty,
                  &services::ErrConfirmBodyMissing, &services::ErrConfirmBodyTooLong}))
    return server::NewError(422, err.text());
  // Both errors share one fixed text. Without this test they would fall through mapServiceError,
  // which does not list them, and end as 500.
  if (isAny(err, {&services::ErrInvalidRouteID, &services::ErrRefTargetMissing}))
    return server::NewError(422, "ungültige route_id");
  return mapServiceError(err);
}

orm::Error mapRouteError(const orm::Error& err) {
  if (isAny(err, {&services::ErrRouteInvalid, &services::ErrSharedRouteExists}))
    return server::NewError(422, err.text());
  // 409 and not 422: the request is well formed but clashes with the present use of the route.
  if (orm::is(err, services::ErrRouteInUse)) return server::NewError(409, err.text());
  return mapServiceError(err);
}

orm::Error mapSubmissionError(const orm::Error& err) {
  if (orm::is(err, services::ErrNotQuarantined)) return server::NewError(409, err.text());
  return mapServiceError(err);
}

}  // namespace controllers
