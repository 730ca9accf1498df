#pragma once
// The JSON bodies that the admin controllers read, the reading of IDs from the path, and the
// two status answers that refuse a request before any service runs. A missing member reads as
// empty, 0, false or an empty list; member names match without regard to letter case.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/server/app.h"
#include "internal/api/server/bind.h"
#include "orm/id.h"
#include "orm/record.h"

namespace controllers {

struct loginRequest {
  std::string Username;
  std::string Password;
  ORM_FIELDS(loginRequest, ORM_FJ(Username, "", "username"), ORM_FJ(Password, "", "password"))
};

struct createUserRequest {
  std::string Username;
  std::string Email;
  std::string Password;
  std::string FirstName;
  std::string LastName;
  std::vector<std::string> Roles;
  ORM_FIELDS(createUserRequest, ORM_FJ(Username, "", "username"), ORM_FJ(Email, "", "email"),
             ORM_FJ(Password, "", "password"), ORM_FJ(FirstName, "", "first_name"),
             ORM_FJ(LastName, "", "last_name"), ORM_FJ(Roles, "", "roles"))
};

struct updateRolesRequest {
  std::vector<std::string> Roles;
  ORM_FIELDS(updateRolesRequest, ORM_FJ(Roles, "", "roles"))
};

struct createKeyRequest {
  std::string Name;
  std::string Scope;
  int64_t ExpiresInDays = 0;
  ORM_FIELDS(createKeyRequest, ORM_FJ(Name, "", "name"), ORM_FJ(Scope, "", "scope"),
             ORM_FJ(ExpiresInDays, "", "expires_in_days"))
};

struct blockEntryRequest {
  std::string Kind;
  std::string Value;
  std::string Note;
  ORM_FIELDS(blockEntryRequest, ORM_FJ(Kind, "", "kind"), ORM_FJ(Value, "", "value"),
             ORM_FJ(Note, "", "note"))
};

struct testMailRequest {
  std::string To;
  ORM_FIELDS(testMailRequest, ORM_FJ(To, "", "to"))
};

struct activationRequest {
  bool Active = false;
  ORM_FIELDS(activationRequest, ORM_FJ(Active, "", "active"))
};

// 400 "ungültiger Request-Body".
orm::Error errBadBody();
// 400 "ungültige ID".
orm::Error errBadID();

// Decodes the body into out; a body that cannot be decoded, or one of a media type the binder
// does not read, gives errBadBody.
template <class T>
orm::Status bindBody(const server::Ctx& c, T& out) {
  if (!server::Bind(c, out)) return orm::fail(errBadBody());
  return {};
}

// The path parameter "id"; errBadID when it is no ID.
orm::Result<orm::ID> paramID(const server::Ctx& c);
// The path parameters "id" (tenant) and then "sid" (submission); errBadID when either is no ID.
orm::Result<std::pair<orm::ID, orm::ID>> paramTenantSub(const server::Ctx& c);

}  // namespace controllers
