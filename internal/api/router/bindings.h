#pragma once
// The router's bindings of the authentication services to what Authenticate takes.

#include "internal/api/middlewares/middlewares.h"

namespace services {
class AuthService;
class APIKeyService;
}  // namespace services

namespace router::detail {

middlewares::KeyCheck KeyCheckOf(services::APIKeyService* keys);
middlewares::TokenCheck TokenCheckOf(services::AuthService* auth);

}  // namespace router::detail
