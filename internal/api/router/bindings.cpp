#include "internal/api/router/bindings.h"

namespace router::detail {

// TODO(http): bind to the services once they land.
middlewares::KeyCheck KeyCheckOf(services::APIKeyService*) {
  return [](const orm::Context&, const std::string&) -> orm::Result<middlewares::KeyOwner> {
    return orm::fail(orm::Error("ungültiger API-Key"));
  };
}

middlewares::TokenCheck TokenCheckOf(services::AuthService*) {
  return [](const orm::Context&, const std::string&) -> orm::Result<domain::User> {
    return orm::fail(orm::Error("ungültiges oder abgelaufenes Token"));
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
