#pragma once
// How the admin handlers answer: a status with a view, the small {"ok":...} objects (members
// sorted by name), and the authenticated user that guarded routes always have.

#include "internal/api/server/app.h"
#include "internal/domain/records.h"
#include "orm/model/json.h"

namespace controllers {

// Sets the status and writes j.
orm::Status writeJSON(server::Ctx& c, int status, const orm::ojson& j);
// 200 {"ok":true}.
orm::Status writeOK(server::Ctx& c);
// 204 without a body.
orm::Status writeNoContent(server::Ctx& c);

// The authenticated user; 401 "Anmeldung erforderlich" should a route lack its guard.
orm::Result<const domain::User*> currentUser(const server::Ctx& c);

}  // namespace controllers
