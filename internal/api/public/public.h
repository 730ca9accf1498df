#pragma once
// The public side that customer pages talk to: CORS for /v1, the challenge and submit endpoints
// and the client script that the service serves itself.

#include <functional>
#include <map>
#include <string>

#include "internal/api/server/app.h"
#include "internal/api/server/files.h"
#include "orm/record.h"

namespace publicapi {

// The submit request as the body carries it. Origin and IP never come from the body: the
// controller sets them from the Origin header and the client address.
struct SubmitRequest {
  std::string SiteKey;
  std::string Challenge;
  std::string PowSolution;
  std::string Altcha;
  std::string Honeypot;
  std::map<std::string, std::string> Fields;
  std::string Origin;
  std::string IP;
  ORM_FIELDS(SubmitRequest, ORM_FJ(SiteKey, "", "site"), ORM_FJ(Challenge, "", "challenge"),
             ORM_FJ(PowSolution, "", "pow_solution"), ORM_FJ(Altcha, "", "altcha"),
             ORM_FJ(Honeypot, "", "hp"), ORM_FJ(Fields, "", "fields"), ORM_FJ(Origin, "", "-"),
             ORM_FJ(IP, "", "-"))
};

struct ChallengeAnswer {
  std::string Token;
  int PowDifficulty = 0;
  bool Altcha = false;
};

// What the controller needs of the gateway service; the router binds it to the real one.
struct Gateway {
  std::function<orm::Result<ChallengeAnswer>(const orm::Context&, const std::string& site,
                                             const std::string& origin, const std::string& ip)>
      challenge;
  std::function<orm::Status(const orm::Context&, SubmitRequest)> submit;
  // The gateway's one refusal, recognised by identity (also when wrapped).
  orm::Error rejected{""};
};

class PublicController {
 public:
  explicit PublicController(Gateway gw) : gw_(std::move(gw)) {}

  // Group step of every path below /v1.
  orm::Status CORS(server::Ctx& c) const;
  // GET /v1/challenge
  orm::Status Challenge(server::Ctx& c) const;
  // POST /v1/submit
  orm::Status Submit(server::Ctx& c) const;

 private:
  orm::Status publicError(server::Ctx& c, const orm::Error& err) const;
  Gateway gw_;
};

// 400 {"ok":false,"reason":"rejected"}.
orm::Status publicReject(server::Ctx& c);

// The two builds of the client script: "pelorin.min.js" (compact) and "pelorin.src.js"
// (commented).
const server::FileTree& ClientScripts();

}  // namespace publicapi
