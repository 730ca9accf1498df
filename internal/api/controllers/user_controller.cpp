/*
 * Serves the admin requests for users and the table of roles. The handlers check the path ID and
 * the body before they call the user service, and show users through toProfile, so a created,
 * changed or listed user has the same shape. Except in List, service errors go through
 * mapServiceError.
 */
#include "internal/api/controllers/answers.h"
#include "internal/api/controllers/controllers.h"
#include "internal/api/controllers/errors.h"
#include "internal/api/controllers/requests.h"
#include "internal/api/controllers/views.h"
#include "internal/domain/roles.h"
#include "internal/services/user_service.h"

namespace controllers {

orm::Status UserController::List(server::Ctx& c) const {
  auto users = users_->ListUsers(c.Context());
  if (!users) return orm::fail(users.error());
  return writeJSON(c, 200, viewList(*users, toProfile));
}

orm::Status UserController::Get(server::Ctx& c) const {
  auto id = paramID(c);
  if (!id) return orm::fail(id.error());
  auto u = users_->GetUser(c.Context(), *id);
  if (!u) return orm::fail(mapServiceError(u.error()));
  return writeJSON(c, 200, toProfile(*u));
}

orm::Status UserController::Create(server::Ctx& c) const {
  createUserRequest in;
  if (auto st = bindBody(c, in); !st) return st;
  // The first five arguments are all strings, so their order must follow the service's parameters.
  // Roles can be moved because in is not used afterwards.
  auto u = users_->CreateUser(c.Context(), in.Username, in.Email, in.Password, in.FirstName,
                              in.LastName, std::move(in.Roles));
  if (!u) return orm::fail(mapServiceError(u.error()));
  return writeJSON(c, 201, toProfile(*u));
}

orm::Status UserController::UpdateRoles(server::Ctx& c) const {
  auto id = paramID(c);
  if (!id) return orm::fail(id.error());
  updateRolesRequest in;
  if (auto st = bindBody(c, in); !st) return st;
  // A missing roles member reads as an empty list, so the service cannot tell it from a request
  // for no roles.
  auto u = users_->UpdateUserRoles(c.Context(), *id, std::move(in.Roles));
  if (!u) return orm::fail(mapServiceError(u.error()));
  return writeJSON(c, 200, toProfile(*u));
}

orm::Status UserController::Delete(server::Ctx& c) const {
  auto id = paramID(c);
  if (!id) return orm::fail(id.error());
  if (auto st = users_->DeleteUser(c.Context(), *id); !st)
    return orm::fail(mapServiceError(st.error()));
  return writeNoContent(c);
}

orm::Status UserController::ListRoles(server::Ctx& c) const {
  // The table never changes, so its answer is made once.
  static const std::string body = orm::jsonDump(orm::toJson(domain::Roles()));
  // The text is ready-made and bypasses writeJSON, so the content type is named here.
  // Initialisation of a static local is thread-safe, so simultaneous first requests still build it
  // once.
  return c.Send(body, "application/json");
}

}  // namespace controllers
