/*
 * Wraps the two services as the callbacks that Authenticate is given. A null service refuses its
 * kind of credential with the error for an invalid one.
 */
#include "internal/api/router/bindings.h"

#include "internal/services/apikey_service.h"
#include "internal/services/auth_service.h"

namespace router::detail {

middlewares::KeyCheck KeyCheckOf(services::APIKeyService* keys) {
  return [keys](const orm::Context& ctx,
                const std::string& key) -> orm::Result<middlewares::KeyOwner> {
    if (!keys) return orm::fail(services::ErrInvalidAPIKey);
    auto owner = keys->Validate(ctx, key);
    if (!owner) return orm::fail(owner.error());
    // The key acts for its user; the flag lets Authenticate hold a read-only key to reading.
    return middlewares::KeyOwner{std::move(owner->User), owner->Key.IsReadOnly()};
  };
}

middlewares::TokenCheck TokenCheckOf(services::AuthService* auth) {
  return [auth](const orm::Context& ctx, const std::string& token) -> orm::Result<domain::User> {
    if (!auth) return orm::fail(services::ErrInvalidToken);
    return auth->ValidateToken(ctx, token);
  };
}

}  // namespace router::detail
