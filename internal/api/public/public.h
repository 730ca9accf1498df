#pragma once
// The public side that customer pages talk to: CORS for /v1, the challenge and submit endpoints
// and the client script that the service serves itself.

#include "internal/api/server/app.h"
#include "internal/api/server/files.h"

namespace services {
class GatewayService;
}  // namespace services

namespace publicapi {

class PublicController {
 public:
  explicit PublicController(const services::GatewayService& gateway) : gateway_(gateway) {}

  // Group step of every path below /v1.
  orm::Status CORS(server::Ctx& c) const;
  // GET /v1/challenge
  orm::Status Challenge(server::Ctx& c) const;
  // POST /v1/submit
  orm::Status Submit(server::Ctx& c) const;

 private:
  const services::GatewayService& gateway_;
};

// A refusal of the gateway (also wrapped) becomes publicReject; any other error is returned for
// the error handler.
orm::Status publicError(server::Ctx& c, const orm::Error& err);
// 400 {"ok":false,"reason":"rejected"}.
orm::Status publicReject(server::Ctx& c);

// The two builds of the client script: "pelorin.min.js" (compact) and "pelorin.src.js"
// (commented).
const server::FileTree& ClientScripts();

}  // namespace publicapi
