/*
 * Signs an administrator in and shows the signed-in user's profile. Login checks the request body,
 * has the auth service verify the credentials and returns a token with the user; Me reads the user
 * already attached to the request.
 */
#include "internal/api/controllers/answers.h"
#include "internal/api/controllers/controllers.h"
#include "internal/api/controllers/requests.h"
#include "internal/api/controllers/views.h"
#include "internal/services/auth_service.h"

namespace controllers {

orm::Status AuthController::Login(server::Ctx& c) const {
  loginRequest in;
  if (auto st = bindBody(c, in); !st) return st;
  if (in.Username.empty() || in.Password.empty())
    return orm::fail(server::NewError(400, "username und password sind erforderlich"));
  auto r = auth_->Login(c.Context(), in.Username, in.Password);
  if (!r) {
    // One answer for both, so a caller cannot tell a disabled account from a wrong password.
    if (orm::is(r.error(), services::ErrInvalidCredentials) ||
        orm::is(r.error(), services::ErrUserDisabled))
      return orm::fail(server::NewError(401, "ungültige Anmeldedaten"));
    // Other failures pass unchanged, so they are not mistaken for bad credentials.
    return orm::fail(r.error());
  }
  return writeJSON(c, 200, loginResponse(r->Token, r->User));
}

orm::Status AuthController::Me(server::Ctx& c) const {
  auto u = currentUser(c);
  if (!u) return orm::fail(u.error());
  // The first star opens the Result, the second the pointer.
  return writeJSON(c, 200, toProfile(**u));
}

}  // namespace controllers
