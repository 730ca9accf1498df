#include "internal/api/router/bindings.h"

#include "internal/core/services/apikey_service.h"
#include "internal/core/services/auth_service.h"

namespace router::detail {

middlewares::KeyCheck KeyCheckOf(services::APIKeyService* keys) {
  if (!keys) {
    return [](const orm::Context&, const std::string&) -> orm::Result<middlewares::KeyOwner> {
      return orm::fail(services::ErrInvalidAPIKey);
    };
  }
  return [keys](const orm::Context& ctx,
                const std::string& key) -> orm::Result<middlewares::KeyOwner> {
    auto owner = keys->Validate(ctx, key);
    if (!owner) return orm::fail(owner.error());
    const bool readOnly = owner->Key.IsReadOnly();
    return middlewares::KeyOwner{std::move(owner->User), readOnly};
  };
}

middlewares::TokenCheck TokenCheckOf(services::AuthService* auth) {
  if (!auth) {
    return [](const orm::Context&, const std::string&) -> orm::Result<domain::User> {
      return orm::fail(services::ErrInvalidToken);
    };
  }
  return [auth](const orm::Context& ctx, const std::string& token) {
    return auth->ValidateToken(ctx, token);
  };
}

publicapi::Gateway GatewayOf(services::GatewayService*) {
  publicapi::Gateway g;
  g.rejected = orm::Error("rejected");
  g.challenge = [r = g.rejected](const orm::Context&, const std::string&, const std::string&,
                                 const std::string&) -> orm::Result<publicapi::ChallengeAnswer> {
    return orm::fail(r);
  };
  g.submit = [r = g.rejected](const orm::Context&, publicapi::SubmitRequest) -> orm::Status {
    return orm::fail(r);
  };
  return g;
}

}  // namespace router::detail
