/*
 * Takes form submissions from web pages and decides whether they become mail. Challenge issues a
 * signed token bound to site key and origin; Submit requires that token back, runs a fixed
 * sequence of checks, spends the token's nonce, records events on a submission and then queues
 * mail or quarantines. Refusals reach the caller as a bare ErrRejected, while the reason goes to a
 * throttled log, to the threat tracker through signal or to a blocked submission, depending on the
 * step. Enqueue can also be called on its own, inside a caller's transaction if wanted. Other
 * errors, such as a failed lookup, are passed on so that they can be told from a refusal.
 */
#include "internal/services/gateway_service.h"

#include <fmt/format.h>

#include <chrono>
#include <iterator>
#include <span>

#include "internal/common/textutil.h"
#include "internal/locale/locale.h"
#include "internal/pipeline/harden.h"
#include "internal/pipeline/pow.h"
#include "internal/pipeline/spam.h"
#include "internal/pipeline/token.h"
#include "internal/storage/repositories/savepoint.h"
#include "orm/base/digest.h"
#include "orm/base/hex.h"
#include "orm/es/aggregate.h"
#include "orm/model/json.h"

namespace services {

namespace {

using namespace std::chrono_literals;

// Fixed reasons for refusals. They are for logs, stored events and the threat tracker; the caller
// of Submit does not see them. Variable text, such as a country, is passed separately as detail,
// so that the tracker receives the same few reasons each time.
constexpr std::string_view kRateLimit = "rate-limit";
constexpr std::string_view kUnknownSite = "site-key/origin unbekannt";
constexpr std::string_view kBadChallenge = "challenge ungueltig";
constexpr std::string_view kTooFast = "zu schnell ausgefuellt";
constexpr std::string_view kHoneypot = "honeypot";
constexpr std::string_view kReputation = "reputation";
constexpr std::string_view kCountry = "herkunftsland gesperrt";
constexpr std::string_view kBadPow = "pow ungueltig";
constexpr std::string_view kBadAltcha = "altcha ungueltig";
constexpr std::string_view kReplay = "replay";
constexpr std::string_view kHardening = "eingabe-haertung";
constexpr std::string_view kSenderBlocked = "absender-adresse geblockt";
constexpr std::string_view kQuota = "tageskontingent erschöpft";

constexpr std::string_view kBodyTitle = "Neue Nachricht über das Vantrel Pelorin";

std::string rateKey(std::string_view prefix, std::string_view value) {
  std::string k;
  k.reserve(prefix.size() + value.size());
  k.append(prefix).append(value);
  return k;
}

}  // namespace

// A test of form alone, without a lookup. The ranges are spelled out for ASCII because isalnum
// depends on the locale; a letter such as ü fails. Since a key that passes is bounded in length,
// it can serve as a rate-limit key.
bool PlausibleSiteKey(std::string_view siteKey) {
  if (siteKey.empty() || siteKey.size() > kMaxSiteKeyBytes) return false;
  for (char c : siteKey) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Writes the keys in a fixed order and names altcha only when it is required, for example
// {"challenge":"abc","pow_difficulty":18,"altcha":true}. The token goes through the JSON string
// writer, which adds the quotes and escapes.
std::string ChallengeResult::JSONText() const {
  std::string out;
  // The fixed text including the altcha part comes to 48 bytes; the digits of the difficulty come
  // on top, and the string grows if needed.
  out.reserve(48 + Token.size());
  out += R"({"challenge":)";
  orm::jsonAppendString(out, Token);
  fmt::format_to(std::back_inserter(out), R"(,"pow_difficulty":{})", PowDifficulty);
  out += Altcha ? R"(,"altcha":true})" : "}";
  return out;
}

// Keeps the addresses of db and of its clock, so the database must outlive the service. refusals_
// is built from the member logger_, not from the parameter, which has been moved from; logger_
// must therefore be declared before refusals_. ALTCHA and threat detection stay off until their
// setters are called.
GatewayService::GatewayService(orm::DB& db, repositories::TenantRepository tenants,
                               repositories::NonceRepository nonces,
                               repositories::OutboundRepository outbound,
                               repositories::BlocklistRepository blocklist,
                               std::shared_ptr<reputation::Service> reputation,
                               std::shared_ptr<pipeline::RateLimiter> limiter,
                               logging::Logger logger, std::string ipHashSalt)
    : db_(&db),
      tenants_(tenants),
      nonces_(nonces),
      outbound_(outbound),
      blocklist_(blocklist),
      reputation_(std::move(reputation)),
      limiter_(std::move(limiter)),
      logger_(std::move(logger)),
      refusals_(std::make_unique<logging::Throttle>(logger_, kRefusalLogBurst, kRefusalLogInterval,
                                                    db.clock())),
      clock_(&db.clock()),
      ipHashSalt_(std::move(ipHashSalt)) {}

// Without this call, a tenant that requires ALTCHA has its submissions refused at step 11. The
// setters change members that requests read without a lock, so they belong before the first
// request.
void GatewayService::MitAltcha(std::shared_ptr<const altcha::Pruefer> verifier) {
  altcha_ = std::move(verifier);
}

// Both parts are needed: signal does nothing while either is null.
void GatewayService::SetThreatDetection(std::shared_ptr<pipeline::ThreatTracker> tracker,
                                        std::shared_ptr<pipeline::ThreatReporter> reporter) {
  threats_ = std::move(tracker);
  reporter_ = std::move(reporter);
}

// The clock is kept by address and must outlive the service. The throttle was given the old clock
// when it was built, so it is made again; its counting starts afresh.
void GatewayService::SetClock(const orm::Clock& clock) {
  clock_ = &clock;
  refusals_ =
      std::make_unique<logging::Throttle>(logger_, kRefusalLogBurst, kRefusalLogInterval, clock);
}

// The tenant's secret signs the token, and Submit later checks it with the same secret, so nothing
// is stored here for a token handed out.
orm::Result<ChallengeResult> GatewayService::Challenge(const orm::Context& ctx,
                                                       std::string_view siteKey,
                                                       std::string_view origin,
                                                       std::string_view clientIP) const {
  // Refused like an unknown site, but before the key costs memory, a lookup or a log line.
  if (!PlausibleSiteKey(siteKey)) {
    signal(clientIP, kUnknownSite);
    return orm::fail(ErrRejected);
  }
  // Thirty challenges per address in 60 seconds. The refusal is signalled but not logged.
  if (!limiter_->Allow(rateKey("ch:ip:", clientIP), 30, 60s)) {
    signal(clientIP, kRateLimit);
    return orm::fail(ErrRejected);
  }
  auto tenant = activeTenant(ctx, siteKey, origin);
  if (!tenant) {
    // Only a refusal counts against the address. A failed lookup is no fault of the visitor and
    // goes back as it is.
    if (orm::is(tenant.error(), ErrRejected)) signal(clientIP, kUnknownSite);
    return orm::fail(tenant.error());
  }
  const int difficulty = static_cast<int>(tenant->PowDifficulty);
  // The difficulty is written into the signed token as well as into the answer. Submit reads it
  // from the token, so a visitor cannot lower it.
  pipeline::Challenge ch =
      pipeline::NewChallenge(std::string(siteKey), std::string(origin), difficulty, clock_->now());
  return ChallengeResult{.Token = ch.Sign(tenant->SigningSecret),
                         .PowDifficulty = difficulty,
                         .Altcha = tenant->AltchaEnabled};
}

// An unknown key, an inactive tenant and a foreign origin give the same ErrRejected, so the caller
// cannot tell which it was.
orm::Result<domain::Tenant> GatewayService::activeTenant(const orm::Context& ctx,
                                                         std::string_view siteKey,
                                                         std::string_view origin) const {
  if (siteKey.empty()) return orm::fail(ErrRejected);
  auto tenant = tenants_.FindBySiteKey(ctx, siteKey);
  if (!tenant) {
    // Turns a missing row, and nothing else, into a refusal; a database error stays an error.
    if (orm::is(tenant.error(), repositories::ErrNotFound)) return orm::fail(ErrRejected);
    return tenant;
  }
  if (!tenant->Active) return orm::fail(ErrRejected);
  if (tenant->OriginAllowed(origin)) return tenant;
  // The one refusal here that is logged, since a mistyped origin in a tenant's settings shows up
  // this way. The origin comes from the request and can repeat at will, hence the throttle.
  refusals_->Log(logging::Level::Warn, "origin abgelehnt",
                 locale::T("origin abgelehnt", "origin rejected"),
                 {{"tenant", tenant->Name}, {"origin", origin}});
  return orm::fail(ErrRejected);
}

// The order of the steps matters: checks that need no network call or write come first where
// possible, and the nonce is spent only after the challenge, the proof of work and ALTCHA have
// passed. Success is returned in three cases: the mail was queued, the submission was quarantined,
// or the honeypot was filled. ErrRejected stands for a refusal, any other error for a failure of
// the service itself.
orm::Status GatewayService::Submit(const orm::Context& ctx, const SubmitInput& in) const {
  // 1. One reading of the clock serves the token checks and the receive time.
  const orm::Time now = clock_->now();

  // Refused like an unknown site, but before the key costs memory, a lookup or a log line.
  if (!PlausibleSiteKey(in.SiteKey)) {
    signal(in.IP, kUnknownSite);
    return orm::fail(ErrRejected);
  }

  // 2. Each limit counts only what the one before it let through.
  if (!limiter_->Allow("global", 600, 60s) || !limiter_->Allow(rateKey("ip:", in.IP), 10, 60s) ||
      !limiter_->Allow(rateKey("site:", in.SiteKey), 60, 60s))
    return reject(kRateLimit, in);

  // 3.
  auto found = activeTenant(ctx, in.SiteKey, in.Origin);
  // Signals without going through reject, so an unknown key leaves no log line here; a foreign
  // origin has already been logged by activeTenant.
  if (!found) {
    if (!orm::is(found.error(), ErrRejected)) return orm::fail(found.error());
    signal(in.IP, kUnknownSite);
    return orm::fail(ErrRejected);
  }
  // Refers into found, which therefore has to stay alive and unmoved until the end of the method.
  const domain::Tenant& tenant = *found;

  // 4. Submissions and nonces belong to the tenant; mail rows, the blocklist and the ALTCHA
  // call use the request context.
  const orm::Context scoped = orm::WithTenant(ctx, tenant.OrmTenantID);

  // 5. Expired and forged tokens are not told apart.
  auto token = pipeline::VerifyChallenge(in.Challenge, tenant.SigningSecret, now);
  if (!token || token->Site != in.SiteKey || token->Origin != in.Origin)
    return reject(kBadChallenge, in);

  // 6.
  if (!token->MinFillElapsed(tenant.EffectiveMinFill(), now)) return reject(kTooFast, in);

  // 7. A bot that filled the honeypot is told it succeeded.
  if (!common::TrimSpace(in.Honeypot).empty()) {
    recordBlocked(scoped, kHoneypot, in);
    signal(in.IP, kHoneypot);
    return {};
  }

  // 8.
  const reputation::Verdict verdict = reputation_->Check(in.IP);
  if (verdict.Blocked) {
    recordBlocked(scoped, verdict.Reason, in);
    // The exact reason goes to the log and the stored event, while the threat tracker gets the
    // constant kReputation.
    return reject(kReputation, in, verdict.Reason);
  }

  // 9.
  if (!tenant.GeoAllowed(verdict.Country)) {
    // Gives for example "herkunftsland FR gesperrt", followed by the tenant's mode in brackets.
    const std::string text =
        fmt::format("herkunftsland {} gesperrt (modus {})", verdict.Country, tenant.GeoMode);
    recordBlocked(scoped, text, in);
    return reject(kCountry, in, text);
  }

  // 10. The difficulty is the token's, so a changed setting applies to new tokens only.
  if (!pipeline::VerifyPow(in.Challenge, in.PowSolution, token->PowDifficulty))
    return reject(kBadPow, in);

  // 11. Fails closed in every case.
  if (tenant.AltchaEnabled) {
    if (!altcha_) {
      logger_.Error("altcha verlangt, aber kein dienst eingerichtet", {{"site", in.SiteKey}});
      return reject(kBadAltcha, in);
    }
    auto verified = altcha_->Pruefen(ctx, in.Altcha);
    if (!verified) {
      logger_.Error("altcha-pruefung fehlgeschlagen",
                    {{"site", in.SiteKey}, {"fehler", verified.error()}});
      return reject(kBadAltcha, in);
    }
    if (!*verified) return reject(kBadAltcha, in);
  }

  // 12. From here on the token is spent, whatever the later checks decide.
  if (auto st = nonces_.Consume(scoped, token->Nonce, orm::Time::fromUnix(token->ExpiresAt)); !st) {
    // A nonce seen before means that the same token was sent twice. Any other error leaves open
    // whether it was spent, so it is reported and not treated as a replay. The expiry passed along
    // is the token's own; past it the token fails step 5 anyway.
    if (orm::is(st.error(), repositories::ErrNonceUsed)) return reject(kReplay, in);
    return orm::fail(orm::wrap(st.error(), "nonce einlösen"));
  }

  // 13.
  auto hardened = pipeline::HardenFields(in.Fields);
  if (!hardened) return reject(kHardening, in, hardened.error().text());
  const pipeline::HardenedFields& form = *hardened;

  // 14.
  if (!form.ReplyTo.empty() && emailBlocked(ctx, form.ReplyTo)) {
    // The submission is stored as blocked without its fields, like the other blocked ones.
    recordBlocked(scoped, kSenderBlocked, in);
    return reject(kSenderBlocked, in);
  }

  // 15. Counting and queueing are not atomic together: submissions in flight can pass the quota
  // by their number.
  auto sent = outbound_.CountSentToday(ctx, tenant.ID);
  if (!sent) return orm::fail(orm::wrap(sent.error(), "kontingent prüfen"));
  // A quota of 100 lets a submission through with 99 sent and refuses it with 100. It is refused
  // quietly because a full quota says nothing about this visitor.
  if (*sent >= tenant.EffectiveDailyQuota()) return rejectQuiet(kQuota, in);

  // 16.-19. Each event in its own transaction; a failure after the first leaves a received
  // submission without mail, and the error reaches the caller.
  auto sub = orm::New<domain::Submission>(*db_);
  // Stores a salted hash in place of the address.
  domain::SubmissionReceived received{.At = now,
                                      .Origin = in.Origin,
                                      .IPHash = HashIP(in.IP),
                                      .FormID = form.FormID,
                                      .Fields = form.Fields,
                                      .ReplyTo = form.ReplyTo};
  if (auto pos = orm::Append(*sub, scoped, received); !pos)
    return orm::fail(orm::wrap(pos.error(), "submission anlegen"));

  // Looks at the hardened fields alone; origin and reply address do not enter the score.
  pipeline::ScoreResult score = pipeline::ScoreFields(form.Fields);
  if (auto pos = orm::Append(
          *sub, scoped, domain::SubmissionScored{.Score = score.Score, .Reasons = score.Reasons});
      !pos)
    return orm::fail(orm::wrap(pos.error(), "score speichern"));

  // A threshold below 1 switches quarantine off. With a threshold of 5, a score of 4 is mailed and
  // a score of 5 is quarantined.
  if (tenant.SpamThreshold < 1 || score.Score < tenant.SpamThreshold) {
    if (auto st = Enqueue(ctx, tenant, form.FormID, in.Origin, form.Fields, sub->AggregateID(),
                          form.ReplyTo);
        !st)
      return st;
    logger_.Info(locale::T("submission angenommen", "submission accepted"),
                 {{"tenant", tenant.Name}, {"score", score.Score}});
    return {};
  }

  // Nothing is queued in this branch, and the visitor gets the same success as for an accepted
  // submission.
  if (auto pos =
          orm::Append(*sub, scoped, domain::SubmissionQuarantinedEvent{.Score = score.Score});
      !pos)
    return orm::fail(orm::wrap(pos.error(), "quarantäne speichern"));
  logger_.Info(locale::T("submission quarantaenisiert", "submission quarantined"),
               {{"tenant", tenant.Name},
                {"score", score.Score},
                {"reasons", common::ListText(score.Reasons.value_or(std::vector<std::string>{}))}});
  return {};
}

// Ends a refusal in one place: log, signal, bare error. A non-empty detail replaces the reason in
// the log field only.
orm::Status GatewayService::reject(std::string_view reason, const SubmitInput& in,
                                   std::string_view detail) const {
  refusals_->Log(logging::Level::Info, reason, locale::T("submit abgelehnt", "submit rejected"),
                 {{"site", in.SiteKey}, {"reason", detail.empty() ? reason : detail}});
  signal(in.IP, reason);
  return orm::fail(ErrRejected);
}

// Like reject but without the signal, for refusals that should not count against the address.
orm::Status GatewayService::rejectQuiet(std::string_view reason, const SubmitInput& in) const {
  refusals_->Log(logging::Level::Info, reason, locale::T("submit abgelehnt", "submit rejected"),
                 {{"site", in.SiteKey}, {"reason", reason}});
  return orm::fail(ErrRejected);
}

// Stores a refused attempt as two events, received and then blocked, with origin and hashed
// address but no form content. Returns nothing: a failed write is logged and leaves the answer to
// the visitor unchanged.
void GatewayService::recordBlocked(const orm::Context& scoped, std::string_view reason,
                                   const SubmitInput& in) const {
  auto sub = orm::New<domain::Submission>(*db_);
  domain::SubmissionReceived received{
      .At = clock_->now(), .Origin = in.Origin, .IPHash = HashIP(in.IP)};
  if (auto pos = orm::Append(*sub, scoped, received); !pos) {
    logger_.Error(locale::T("blocked-submission anlegen fehlgeschlagen",
                            "creating blocked submission failed"),
                  {{"error", pos.error()}});
    // The blocked event builds on the received one, so without the first there is nothing to
    // append to.
    return;
  }
  if (auto pos =
          orm::Append(*sub, scoped, domain::SubmissionBlocked{.Reason = std::string(reason)});
      !pos)
    logger_.Error(
        locale::T("blocked-event anhaengen fehlgeschlagen", "appending blocked event failed"),
        {{"error", pos.error()}});
}

// Records one hit for an address and reports it when the tracker asks for that. An empty address
// is left out, since hits from unrelated visitors would otherwise gather under it.
void GatewayService::signal(std::string_view address, std::string_view reason) const {
  if (!threats_ || !reporter_ || address.empty()) return;
  auto d = threats_->Record(address, reason);
  // An empty result means there is nothing to report for this hit.
  if (!d) return;
  const std::string signals = common::ListText(d->Signals);
  logger_.Warn(locale::T("angriffsmuster erkannt -- melde an crowdsec",
                         "attack pattern detected -- reporting to crowdsec"),
               {{"ip", address}, {"score", d->Score}, {"signals", signals}});
  reporter_->Report(address,
                    fmt::format("Vantrel Pelorin: {} Abwehr-Treffer (Score {}) in {}", d->Events,
                                d->Score, orm::formatDuration(threats_->window())),
                    d->Signals, d->Score, d->Events);
}

// Reads the stored list for each submission, so a new e-mail entry applies at once without a Sync.
bool GatewayService::emailBlocked(const orm::Context& ctx, std::string_view replyTo) const {
  auto entries = blocklist_.FindAll(ctx);
  if (!entries) {
    logger_.Error(locale::T("blocklist lesen fehlgeschlagen", "reading blocklist failed"),
                  {{"error", entries.error()}});
    // A list that cannot be read is logged and counts as no match, so the submission goes on.
    return false;
  }
  // Entries are stored as typed, so both sides are lowered before comparing.
  const std::string address = common::ToLower(replyTo);
  for (const auto& e : *entries) {
    if (e.Kind != "email") continue;
    if (address.find(common::ToLower(e.Value)) != std::string::npos) return true;
  }
  return false;
}

// Keeps the first 16 of the 32 digest bytes, which gives 32 hex digits. The same salt and address
// give the same text, so attempts can be grouped; with a new salt, earlier hashes no longer match.
std::string GatewayService::HashIPWith(std::string_view salt, std::string_view address) {
  const orm::Digest d = orm::sha256({salt, address});
  return orm::hexEncode(std::span(d).first(16));
}

// Builds the plain text of the notice. The lines for form and reply address are left out when
// empty; the origin line is always written.
std::string GatewayService::RenderBody(std::string_view origin, std::string_view formID,
                                       const std::map<std::string, std::string>& fields,
                                       std::string_view replyTo) {
  std::string b;
  b.append(kBodyTitle).append("\n");
  b.append(kBodyTitle.size(), '=').append("\n\n");
  if (!formID.empty()) b.append("Formular:  ").append(formID).append("\n");
  b.append("Seite:     ").append(origin).append("\n");
  if (!replyTo.empty()) b.append("Antwort an: ").append(replyTo).append("\n");
  b.append("\n");
  // A std::map runs in the order of its keys, so the fields appear sorted by name and not in the
  // order of the form.
  for (const auto& [name, value] : fields)
    b.append(name).append(":\n").append(value).append("\n\n");
  return b;
}

// Writes without a surrounding transaction: the notice and the confirmation are stored one by one.
orm::Status GatewayService::Enqueue(const orm::Context& ctx, const domain::Tenant& tenant,
                                    std::string_view formID, std::string_view origin,
                                    const std::map<std::string, std::string>& fields,
                                    const orm::ID& submissionID, std::string_view replyTo) const {
  return enqueueOn(ctx, nullptr, tenant, formID, origin, fields, submissionID, replyTo);
}

// Queues within the caller's transaction, so the mail rows vanish if the caller rolls back.
orm::Status GatewayService::Enqueue(const orm::Context& ctx, orm::Tx& tx,
                                    const domain::Tenant& tenant, std::string_view formID,
                                    std::string_view origin,
                                    const std::map<std::string, std::string>& fields,
                                    const orm::ID& submissionID, std::string_view replyTo) const {
  return enqueueOn(ctx, &tx, tenant, formID, origin, fields, submissionID, replyTo);
}

// Shared by both Enqueue forms; a null tx means no transaction. An error from the notice is
// returned, while one from the confirmation is only logged, since the notice is what the tenant
// relies on.
orm::Status GatewayService::enqueueOn(const orm::Context& ctx, orm::Tx* tx,
                                      const domain::Tenant& tenant, std::string_view formID,
                                      std::string_view origin,
                                      const std::map<std::string, std::string>& fields,
                                      const orm::ID& submissionID, std::string_view replyTo) const {
  // Goes to the tenant with the visitor as reply address, so that answering the mail reaches the
  // visitor. The form's name is added to the subject only if there is one.
  domain::OutboundMail mail{
      .TenantID = tenant.ID,
      .SubmissionID = submissionID,
      .Recipient = tenant.Recipient,
      .ReplyTo = std::string(replyTo),
      .Subject = formID.empty()
                     ? fmt::format("Neue Formular-Nachricht — {}", tenant.Name)
                     : fmt::format("Neue Formular-Nachricht — {} ({})", tenant.Name, formID),
      .Body = RenderBody(origin, formID, fields, replyTo),
      .Confirmation = false};
  auto st = tx ? outbound_.Enqueue(ctx, *tx, mail) : outbound_.Enqueue(ctx, mail);
  if (!st) return orm::fail(orm::wrap(st.error(), "versand einreihen"));
  // Comes after the notice has been queued, so no visitor gets a confirmation for a message that
  // was not.
  if (tenant.WantsConfirmation(replyTo))
    enqueueConfirmation(ctx, tx, tenant, replyTo, submissionID);
  return {};
}

void GatewayService::enqueueConfirmation(const orm::Context& ctx, orm::Tx* tx,
                                         const domain::Tenant& tenant, std::string_view replyTo,
                                         const orm::ID& submissionID) const {
  // Sender and recipient roles are swapped against the notice: this goes to the visitor, and
  // replies go to the tenant. The body is the tenant's own text and repeats nothing from the form.
  domain::OutboundMail mail{
      .TenantID = tenant.ID,
      .SubmissionID = submissionID,
      .Recipient = std::string(replyTo),
      .ReplyTo = tenant.Recipient,
      .Subject = fmt::format("Ihre Nachricht an {} ist angekommen", tenant.Name),
      .Body = tenant.ConfirmBody,
      .Confirmation = true};
  orm::Status st;
  if (tx) {
    // A failed statement would spoil the caller's transaction on PostgreSQL; the savepoint
    // keeps a lost confirmation from undoing the caller's writes.
    st = repositories::InSavepoint(ctx, *tx, "pelorin_confirmation",
                                   [&] { return outbound_.Enqueue(ctx, *tx, mail); });
  } else {
    // Without a transaction there are no earlier writes that a failure could undo, so no savepoint
    // is needed.
    st = outbound_.Enqueue(ctx, mail);
  }
  if (!st)
    logger_.Error(
        locale::T("bestaetigung einreihen fehlgeschlagen", "queueing confirmation failed"),
        {{"error", st.error()}});
}

}  // namespace services
