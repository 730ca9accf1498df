#include "internal/api/public/public.h"

#include "internal/api/server/bind.h"

namespace publicapi {

orm::Status publicReject(server::Ctx& c) {
  c.Status(400);
  return c.Send(R"({"ok":false,"reason":"rejected"})", "application/json");
}

orm::Status PublicController::publicError(server::Ctx& c, const orm::Error& err) const {
  if (orm::is(err, gw_.rejected)) return publicReject(c);
  return orm::fail(err);
}

orm::Status PublicController::CORS(server::Ctx& c) const {
  std::string_view origin = c.Get("Origin");
  if (!origin.empty()) {
    c.Set("Access-Control-Allow-Origin", origin);
    c.Set("Vary", "Origin");
    c.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    c.Set("Access-Control-Allow-Headers", "Content-Type");
    c.Set("Access-Control-Max-Age", "600");
  }
  if (c.Method() == "OPTIONS") return c.SendStatus(204);
  return c.Next();
}

orm::Status PublicController::Challenge(server::Ctx& c) const {
  auto res = gw_.challenge(c.Context(), c.Query("site"), std::string(c.Get("Origin")), c.IP());
  if (!res) return publicError(c, res.error());
  orm::ojson j = orm::ojson::object();
  j["challenge"] = res->Token;
  j["pow_difficulty"] = res->PowDifficulty;
  if (res->Altcha) j["altcha"] = true;
  return c.JSON(j);
}

orm::Status PublicController::Submit(server::Ctx& c) const {
  SubmitRequest in;
  if (!server::Bind(c, in)) return publicReject(c);
  in.Origin = std::string(c.Get("Origin"));
  in.IP = c.IP();
  if (auto st = gw_.submit(c.Context(), std::move(in)); !st) return publicError(c, st.error());
  return c.Send(R"({"ok":true})", "application/json");
}

}  // namespace publicapi
