/*
 * Finds out who sends a request and guards the handlers. Authenticate stores the user as a
 * request-local value and lets anonymous requests pass; RequireAuth and RequirePermission read
 * that value through CurrentUser and refuse. Authenticate must therefore run first, or the guards
 * answer 401.
 */
#include <any>

#include "internal/api/middlewares/middlewares.h"

namespace middlewares {

const domain::User* CurrentUser(const server::Ctx& c) {
  const std::any* v = c.Local(currentUserKey);
  // The pointer leads into the request's own stored value, so it must not be kept beyond the
  // request.
  return v ? std::any_cast<domain::User>(v) : nullptr;
}

bool isMutating(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

server::Handler Authenticate(KeyCheck keys, TokenCheck tokens) {
  return [keys = std::move(keys), tokens = std::move(tokens)](server::Ctx& c) -> orm::Status {
    std::string_view key = c.Get("X-API-Key");
    if (!key.empty()) {
      // A bad key leaves the request anonymous: the bearer token is not consulted then.
      auto owner = keys(c.Context(), std::string(key));
      if (owner) {
        // With a read-only key a POST ends here with 403, while a GET goes on.
        if (owner->readOnly && isMutating(c.Method()))
          return orm::fail(server::NewError(403, "API-Key hat nur Lese-Rechte (scope: read)"));
        c.SetLocal(std::string(currentUserKey), std::move(owner->user));
      }
      return c.Next();
    }
    std::string_view auth = c.Get("Authorization");
    if (auth.starts_with("Bearer ")) {
      // Skips the seven characters of "Bearer ", so "Bearer abc" checks "abc".
      auto user = tokens(c.Context(), std::string(auth.substr(7)));
      if (user) c.SetLocal(std::string(currentUserKey), std::move(*user));
    }
    return c.Next();
  };
}

server::Handler RequireAuth() {
  return [](server::Ctx& c) -> orm::Status {
    if (!CurrentUser(c)) return orm::fail(server::NewError(401, "Anmeldung erforderlich"));
    return c.Next();
  };
}

server::Handler RequirePermission(std::string_view code) {
  // The code is copied into the step, which outlives the view passed to the factory.
  return [code = std::string(code)](server::Ctx& c) -> orm::Status {
    const domain::User* u = CurrentUser(c);
    if (!u) return orm::fail(server::NewError(401, "Anmeldung erforderlich"));
    if (!u->HasPermission(code))
      return orm::fail(server::NewError(403, "fehlende Berechtigung: " + code));
    return c.Next();
  };
}

}  // namespace middlewares
