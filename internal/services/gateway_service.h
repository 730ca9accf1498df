#pragma once
// The gateway: issues the signed challenge a customer page needs before posting a form, and
// screens every posted form through a fixed sequence of checks, records the outcome as an
// event-sourced submission and queues the resulting mails. Every refusal is the same opaque
// ErrRejected; the reasons go only to the log and to the threat tracker.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/altcha/altcha.h"
#include "internal/config/config.h"
#include "internal/domain/domain.h"
#include "internal/logging/logging.h"
#include "internal/pipeline/ratelimit.h"
#include "internal/pipeline/threat.h"
#include "internal/reputation/reputation.h"
#include "internal/storage/repositories/repositories.h"
#include "orm/base/clock.h"
#include "orm/model/json.h"
#include "orm/model/record.h"
#include "orm/sql/db.h"

namespace services {

inline const orm::Error ErrRejected{"rejected"};

// The longest text that can be a site key: the generated form is "site_" and 24 base64url
// characters; anything longer, or holding other characters, is refused before it is counted,
// looked up or logged.
inline constexpr size_t kMaxSiteKeyBytes = 64;
bool PlausibleSiteKey(std::string_view siteKey);

// A form post as the public controller hands it over; JSON keys as the client script sends
// them. Origin and IP come from the request, never from the body.
struct SubmitInput {
  std::string SiteKey;
  std::string Challenge;
  std::string PowSolution;
  std::string Altcha;
  std::string Honeypot;
  std::map<std::string, std::string> Fields;
  std::string Origin;
  std::string IP;

  ORM_FIELDS(SubmitInput, ORM_FJ(SiteKey, "", "site"), ORM_FJ(Challenge, "", "challenge"),
             ORM_FJ(PowSolution, "", "pow_solution"), ORM_FJ(Altcha, "", "altcha"),
             ORM_FJ(Honeypot, "", "hp"), ORM_FJ(Fields, "", "fields"), ORM_FJ(Origin, "", "-"),
             ORM_FJ(IP, "", "-"))
};

struct ChallengeResult {
  std::string Token;
  int PowDifficulty = 0;
  bool Altcha = false;

  // {"challenge", "pow_difficulty"[, "altcha": true]}: altcha is left out when false. Written
  // as text at once, as it is sent on every challenge.
  std::string JSONText() const;
};

class GatewayService {
 public:
  // A flood of alike refusals costs at most this many log lines per reason and interval, plus
  // one summary line.
  static constexpr int kRefusalLogBurst = 20;
  static constexpr std::chrono::seconds kRefusalLogInterval{10};

  GatewayService(orm::DB& db, repositories::TenantRepository tenants,
                 repositories::NonceRepository nonces, repositories::OutboundRepository outbound,
                 repositories::BlocklistRepository blocklist,
                 std::shared_ptr<reputation::Service> reputation,
                 std::shared_ptr<pipeline::RateLimiter> limiter, logging::Logger logger,
                 std::string ipHashSalt = std::string(config::kDefaultIPHashSalt));

  // Start-up wiring, before the first request.
  void MitAltcha(std::shared_ptr<const altcha::Pruefer> verifier);
  // Signals reach the tracker only when both are set.
  void SetThreatDetection(std::shared_ptr<pipeline::ThreatTracker> tracker,
                          std::shared_ptr<pipeline::ThreatReporter> reporter);
  // The clock of token checks, receive times and the refusal lines' intervals (the database
  // handle's unless set); it must outlive the service.
  void SetClock(const orm::Clock& clock);
  const orm::Clock& clock() const { return *clock_; }

  // A signed challenge for the site; ErrRejected, or the tenant lookup's storage error.
  orm::Result<ChallengeResult> Challenge(const orm::Context& ctx, std::string_view siteKey,
                                         std::string_view origin, std::string_view clientIP) const;

  // Success on acceptance, quarantine and a honeypot hit; ErrRejected for every refusal; any
  // other error is a storage failure.
  orm::Status Submit(const orm::Context& ctx, const SubmitInput& in) const;

  // Queues the notification mail and, when the tenant wants one, the confirmation mail of a
  // submission. A failed confirmation is logged and does not fail the call.
  orm::Status Enqueue(const orm::Context& ctx, const domain::Tenant& tenant,
                      std::string_view formID, std::string_view origin,
                      const std::map<std::string, std::string>& fields, const orm::ID& submissionID,
                      std::string_view replyTo) const;
  // The same inside the caller's transaction, so the mails are queued together with the
  // caller's writes (a release appends its event and queues the mails at once).
  orm::Status Enqueue(const orm::Context& ctx, orm::Tx& tx, const domain::Tenant& tenant,
                      std::string_view formID, std::string_view origin,
                      const std::map<std::string, std::string>& fields, const orm::ID& submissionID,
                      std::string_view replyTo) const;

  // 32 lower-case hex digits: the first 16 bytes of SHA-256 over the salt and the address as
  // given (no canonical form, so two spellings of one IPv6 address differ).
  std::string HashIP(std::string_view address) const { return HashIPWith(ipHashSalt_, address); }
  static std::string HashIPWith(std::string_view salt, std::string_view address);

  // The notification body, lines ended by line feeds.
  static std::string RenderBody(std::string_view origin, std::string_view formID,
                                const std::map<std::string, std::string>& fields,
                                std::string_view replyTo);

 private:
  orm::Result<domain::Tenant> activeTenant(const orm::Context& ctx, std::string_view siteKey,
                                           std::string_view origin) const;
  void recordBlocked(const orm::Context& scoped, std::string_view reason,
                     const SubmitInput& in) const;
  orm::Status reject(std::string_view reason, const SubmitInput& in,
                     std::string_view detail = {}) const;
  orm::Status rejectQuiet(std::string_view reason, const SubmitInput& in) const;
  void signal(std::string_view address, std::string_view reason) const;
  bool emailBlocked(const orm::Context& ctx, std::string_view replyTo) const;
  // tx: the caller's transaction, or none.
  orm::Status enqueueOn(const orm::Context& ctx, orm::Tx* tx, const domain::Tenant& tenant,
                        std::string_view formID, std::string_view origin,
                        const std::map<std::string, std::string>& fields,
                        const orm::ID& submissionID, std::string_view replyTo) const;
  void enqueueConfirmation(const orm::Context& ctx, orm::Tx* tx, const domain::Tenant& tenant,
                           std::string_view replyTo, const orm::ID& submissionID) const;

  orm::DB* db_;
  repositories::TenantRepository tenants_;
  repositories::NonceRepository nonces_;
  repositories::OutboundRepository outbound_;
  repositories::BlocklistRepository blocklist_;
  std::shared_ptr<reputation::Service> reputation_;
  std::shared_ptr<pipeline::RateLimiter> limiter_;
  std::shared_ptr<const altcha::Pruefer> altcha_;
  std::shared_ptr<pipeline::ThreatTracker> threats_;
  std::shared_ptr<pipeline::ThreatReporter> reporter_;
  logging::Logger logger_;
  std::unique_ptr<logging::Throttle> refusals_;  // the refusal and foreign-origin lines
  const orm::Clock* clock_;
  std::string ipHashSalt_;
};

}  // namespace services
