/*
 * Translates HTTP requests into gateway calls and gateway results into JSON answers.
 */
#include "internal/api/public/public.h"

#include "internal/api/server/bind.h"
#include "internal/services/gateway_service.h"

namespace publicapi {

orm::Status publicReject(server::Ctx& c) {
  c.Status(400);
  return c.Send(R"({"ok":false,"reason":"rejected"})", "application/json");
}

orm::Status publicError(server::Ctx& c, const orm::Error& err) {
  // The reason for a refusal is dropped here: the client sees the same answer as for an unreadable
  // body.
  if (orm::is(err, services::ErrRejected)) return publicReject(c);
  return orm::fail(err);
}

orm::Status PublicController::CORS(server::Ctx& c) const {
  std::string_view origin = c.Get("Origin");
  if (!origin.empty()) {
    c.Set("Access-Control-Allow-Origin", origin);
    // The answer repeats the caller's origin, so caches must keep one copy per origin.
    c.Set("Vary", "Origin");
    c.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    c.Set("Access-Control-Allow-Headers", "Content-Type");
    c.Set("Access-Control-Max-Age", "600");
  }
  // A preflight ends here and never reaches an endpoint.
  if (c.Method() == "OPTIONS") return c.SendStatus(204);
  return c.Next();
}

orm::Status PublicController::Challenge(server::Ctx& c) const {
  auto res = gateway_.Challenge(c.Context(), c.Query("site"), c.Get("Origin"), c.IP());
  if (!res) return publicError(c, res.error());
  return c.Send(res->JSONText(), "application/json");
}

orm::Status PublicController::Submit(server::Ctx& c) const {
  services::SubmitInput in;
  if (!server::Bind(c, in)) return publicReject(c);
  // Filled in after Bind, so header and connection decide these two fields whatever the body
  // contained.
  in.Origin = std::string(c.Get("Origin"));
  in.IP = c.IP();
  if (auto st = gateway_.Submit(c.Context(), in); !st) return publicError(c, st.error());
  return c.Send(R"({"ok":true})", "application/json");
}

}  // namespace publicapi
