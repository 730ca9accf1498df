/*
 * Writes the short answers that the admin handlers share and turns a missing signed-in user into a
 * 401 error.
 */
#include "internal/api/controllers/answers.h"

#include "internal/api/middlewares/middlewares.h"

namespace controllers {

orm::Status writeJSON(server::Ctx& c, int status, const orm::ojson& j) {
  c.Status(status);
  return c.JSON(j);
}

orm::Status writeOK(server::Ctx& c) {
  c.Status(200);
  return c.Send(R"({"ok":true})", "application/json");
}

orm::Status writeNoContent(server::Ctx& c) { return c.SendStatus(204); }

// On success the pointer is never null, so callers need to check only the Result.
orm::Result<const domain::User*> currentUser(const server::Ctx& c) {
  const domain::User* u = middlewares::CurrentUser(c);
  if (!u) return orm::fail(server::NewError(401, "Anmeldung erforderlich"));
  return u;
}

}  // namespace controllers
