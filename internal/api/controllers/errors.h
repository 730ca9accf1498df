#pragma once
// The turning of service errors into HTTP answers. Each function gives a status error for the
// errors it knows (also when a service wrapped them with more text) and returns any other error
// unchanged, which the error handler answers with 500 and a fixed text.

#include "orm/base/error.h"

namespace controllers {

// Not found, the user and API-key rules, text that no database stores alike, the system user, and
// the database's refusals that a client causes (an entry that exists already, a record still in
// use, a concurrent change).
orm::Error mapServiceError(const orm::Error& err);
// The tenant input rules and a route_id that names no route; else mapServiceError.
orm::Error mapTenantError(const orm::Error& err);
// The route input rules and a route still in use; else mapServiceError.
orm::Error mapRouteError(const orm::Error& err);
// A submission that is not in quarantine; else mapServiceError.
orm::Error mapSubmissionError(const orm::Error& err);

}  // namespace controllers
