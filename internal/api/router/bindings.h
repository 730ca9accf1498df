#pragma once
// The router's bindings of the services to the narrow views that the steps and the public
// controller take.

#include "internal/api/middlewares/middlewares.h"
#include "internal/api/public/public.h"

namespace services {
class AuthService;
class APIKeyService;
class GatewayService;
}  // namespace services

namespace router::detail {

middlewares::KeyCheck KeyCheckOf(services::APIKeyService* keys);
middlewares::TokenCheck TokenCheckOf(services::AuthService* auth);
publicapi::Gateway GatewayOf(services::GatewayService* gateway);

}  // namespace router::detail
