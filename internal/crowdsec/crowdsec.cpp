/*
 * Turns reported addresses into JSON alerts and posts them to the Local API from a background
 * thread. Report copies its arguments into a bounded queue; run takes them out in order and gives
 * each to push, which builds the body with alertBody, asks jwt for a token and posts through send.
 * Callers and sender share the queue under queueMu_, while the cached token has tokenMu_; neither
 * lock is held during a request. New checks the settings and builds the client, but nothing is
 * sent until Start is called.
 */
#include "internal/crowdsec/crowdsec.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/common/textutil.h"
#include "internal/locale/locale.h"
#include "internal/version/version.h"
#include "orm/model/json.h"
#include "orm/model/record.h"

namespace crowdsec {

namespace {

using namespace std::chrono_literals;

// The login answer; code is read but not used.
struct authResponse {
  int64_t code = 0;
  std::string expire;
  std::string token;
  ORM_FIELDS(authResponse, ORM_M(code), ORM_M(expire), ORM_M(token))
};

// Returned by push when the retry with a fresh login is refused too. A refused login itself gets
// the message from jwt instead.
const orm::Error kAuthRefused{
    "lapi lehnt die authentifizierung ab (machine_id/password prüfen, ggf. `cscli machines "
    "validate`)"};

// The Local API refuses watchers whose agent is not "name/version".
const std::string& userAgentHeader() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid.
  static const std::string h = fmt::format("User-Agent: vantrel-pelorin/{}", version::Version);
  return h;
}

// A URL-ready text without surrounding white space or trailing "/".
std::string_view trimURL(std::string_view url) {
  url = common::TrimSpace(url);
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

}  // namespace

std::string shorten(std::string_view text) {
  if (text.size() <= 200) return std::string(text);
  return std::string(text.substr(0, 200)) + "…";
}

orm::Result<std::unique_ptr<Client>> New(logging::Logger logger, std::string_view url,
                                         std::string machineID, std::string password,
                                         std::string origin, std::string scenario,
                                         std::string decisionType, orm::Duration banDuration,
                                         bool insecureSkipVerify) {
  Config cfg{.URL = std::string(trimURL(url)),
             .MachineID = std::move(machineID),
             .Password = std::move(password),
             .Origin = std::move(origin),
             .Scenario = std::move(scenario),
             .DecisionType = std::move(decisionType),
             .BanDuration = banDuration,
             .InsecureSkipVerify = insecureSkipVerify};
  // Tested after trimming, so a URL of nothing but blanks and slashes counts as missing.
  if (cfg.URL.empty()) return orm::fail(orm::Error("crowdsec: lapi_url fehlt"));
  if (cfg.MachineID.empty() || cfg.Password.empty())
    return orm::fail(orm::Error(
        "crowdsec: machine_id und password sind Pflicht (cscli machines add <id> --password "
        "<pw>)"));
  if (cfg.Origin.empty()) cfg.Origin = "crowdsec";
  if (cfg.Scenario.empty()) cfg.Scenario = "vantrel/pelorin";
  if (cfg.DecisionType.empty()) cfg.DecisionType = "ban";
  if (cfg.BanDuration <= orm::Duration::zero()) cfg.BanDuration = 4h;
  // The client runs on the default system clock and its sender is not yet running; the caller has
  // to call Start.
  return std::make_unique<Client>(std::move(cfg), std::move(logger));
}

Client::Client(Config cfg, logging::Logger logger, const orm::Clock& clock)
    : cfg_(std::move(cfg)), logger_(std::move(logger)), clock_(clock) {}

Client::~Client() {
  // A client that was never started has no thread to join. The stop request wakes the wait in run
  // but does not reach a request in flight, as push is given only ctx, so the join can last until
  // pushing is over.
  if (sender_.joinable()) {
    sender_.request_stop();
    sender_.join();
  }
}

void Client::Start(const orm::Context& ctx) {
  // The thread stays joinable even after run has returned, so a second Start does nothing and an
  // ended sender is not restarted.
  if (sender_.joinable()) return;
  sender_ = std::jthread([this, ctx](std::stop_token stop) { run(stop, ctx); });
}

void Client::Report(std::string_view ip, std::string_view reason,
                    const std::vector<std::string>& signals, int score, int events) {
  // A report without an address is dropped silently, without the warning that a full queue gives.
  if (ip.empty()) return;
  {
    std::lock_guard lock(queueMu_);
    if (queue_.size() < kQueueSize) {
      // The texts are copied because the views need not outlive this call.
      queue_.push_back(Alert{std::string(ip), std::string(reason), signals, score, events});
      queueCv_.notify_one();
      return;
    }
  }
  // Reached only with a full queue: the new report is lost and the older ones stay. The lock is
  // already released, so logging does not hold up the sender.
  logger_.Warn(
      locale::T("crowdsec: queue voll, meldung verworfen", "crowdsec: queue full, report dropped"),
      {{"ip", ip}});
}

void Client::run(std::stop_token stop, orm::Context ctx) {
  // The root context's end stops the task as the client's destruction does; requests in flight
  // are cancelled through ctx.
  bool ctxEnded = false;  // guarded by queueMu_
  // Declared after ctxEnded, so it is unregistered before the flag goes out of scope. Setting the
  // flag under queueMu_ keeps the wake-up from falling between the check of the condition and the
  // sleep. If ctx has already ended, the callback runs right here, which is why the lock must not
  // be held.
  std::stop_callback onCtxEnd(ctx.stopToken(), [this, &ctxEnded] {
    std::lock_guard lock(queueMu_);
    ctxEnded = true;
    queueCv_.notify_all();
  });
  for (;;) {
    Alert a;
    {
      std::unique_lock lock(queueMu_);
      // After a stop request the wait returns the value of the condition, so alerts still queued
      // are pushed before the task returns. An ended ctx returns at once and leaves them.
      if (!queueCv_.wait(lock, stop, [&] { return ctxEnded || !queue_.empty(); }) || ctxEnded)
        return;
      a = std::move(queue_.front());
      queue_.pop_front();
    }
    // ctx may have ended since the wait; the alert just taken is then dropped without a request.
    if (ctx.done()) return;
    if (auto st = push(ctx, a); !st) {
      logger_.Warn(locale::T("crowdsec: meldung fehlgeschlagen", "crowdsec: report failed"),
                   {{"reason", a.Reason}, {"error", st.error()}});
      continue;
    }
    logger_.Info(locale::T("crowdsec: ip an lapi gemeldet", "crowdsec: ip reported to lapi"),
                 {{"ip", a.IP},
                  {"duration", cfg_.BanDuration},
                  {"score", a.Score},
                  {"signals", common::ListText(a.Signals)}});
  }
}

std::string Client::alertBody(const Alert& a) const {
  // One reading serves all three time stamps, so they are equal.
  const std::string now = clock_.now().utc().rfc3339();
  orm::ojson decision = orm::ojson::object();
  decision["origin"] = cfg_.Origin;
  decision["type"] = cfg_.DecisionType;
  decision["scope"] = "Ip";
  decision["value"] = a.IP;
  decision["duration"] = orm::formatDuration(cfg_.BanDuration);
  decision["scenario"] = cfg_.Scenario;

  orm::ojson source = orm::ojson::object();
  source["scope"] = "Ip";
  source["value"] = a.IP;
  source["ip"] = a.IP;

  auto meta = orm::ojson::array();
  auto entry = [](std::string key, std::string value) {
    orm::ojson m = orm::ojson::object();
    m["key"] = std::move(key);
    m["value"] = std::move(value);
    return m;
  };
  meta.push_back(entry("score", std::to_string(a.Score)));
  if (!a.Signals.empty()) {
    std::string joined;
    // The separator depends on what is joined so far: "a" and "b" give "a, b".
    for (const auto& s : a.Signals) joined += (joined.empty() ? "" : ", ") + s;
    meta.push_back(entry("signals", std::move(joined)));
  }

  orm::ojson alert = orm::ojson::object();
  alert["scenario"] = cfg_.Scenario;
  alert["scenario_hash"] = "";
  alert["scenario_version"] = "";
  alert["message"] = a.Reason.empty() ? cfg_.Scenario : a.Reason;
  // Zero or negative counts become 1; 5 stays 5.
  alert["events_count"] = static_cast<int32_t>(std::clamp(a.Events, 1, INT32_MAX));
  alert["start_at"] = now;
  alert["stop_at"] = now;
  alert["created_at"] = now;
  alert["capacity"] = 0;
  alert["leakspeed"] = "0";
  alert["simulated"] = false;
  alert["remediation"] = true;
  alert["events"] = orm::ojson::array();
  alert["decisions"] = orm::ojson::array({decision});
  alert["source"] = std::move(source);
  alert["meta"] = std::move(meta);
  return orm::jsonDump(orm::ojson::array({alert}));
}

orm::Status Client::push(const orm::Context& ctx, const Alert& a) {
  // Built once, so the retry sends the same body with the same time stamps.
  const std::string body = alertBody(a);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // The first attempt may use the cached token, the second forces a login. If the login fails,
    // push gives up at once.
    auto token = jwt(ctx, attempt == 2);
    if (!token) return orm::fail(token.error());
    auto resp = send(ctx, "/v1/alerts", *token, body);
    if (!resp) return orm::fail(resp.error());
    if (resp->StatusCode == 200 || resp->StatusCode == 201) return {};
    if (resp->StatusCode != 401 && resp->StatusCode != 403)
      return orm::failf("lapi antwortete {}: {}", resp->StatusCode,
                        shorten(common::TrimSpace(resp->Body)));
    // The refused token must not be used again. After a second refusal the cache stays empty, so
    // the next alert begins with a login.
    std::lock_guard lock(tokenMu_);
    token_.clear();
    tokenUntil_ = orm::Time{};
  }
  return orm::fail(kAuthRefused);
}

orm::Result<std::string> Client::jwt(const orm::Context& ctx, bool force) {
  // Read before the login, so the five-minute fallback below does not include the time the request
  // took.
  const orm::Time now = clock_.now();
  if (!force) {
    std::lock_guard lock(tokenMu_);
    if (!token_.empty() && now.before(tokenUntil_)) return token_;
  }
  orm::ojson login = orm::ojson::object();
  login["machine_id"] = cfg_.MachineID;
  login["password"] = cfg_.Password;
  login["scenarios"] = orm::ojson::array({cfg_.Scenario});
  auto resp = send(ctx, "/v1/watchers/login", "", orm::jsonDump(login));
  if (!resp) return orm::fail(orm::wrap(resp.error(), "lapi-login"));
  if (resp->StatusCode != 200)
    return orm::failf("lapi-login antwortete {}: {}", resp->StatusCode, shorten(resp->Body));
  authResponse ar;
  auto doc = orm::jsonParse(resp->Body);
  if (doc) {
    // A mapping error replaces the parsed document, so both kinds of failure leave through the one
    // check below.
    if (auto st = orm::fromJson(*doc, ar); !st) doc = orm::fail(st.error());
  }
  if (!doc) return orm::fail(orm::wrap(doc.error(), "lapi-login: antwort unlesbar"));
  if (ar.token.empty()) return orm::fail(orm::Error("lapi-login: kein token in der antwort"));
  // Without a readable expiry the token is kept for five minutes. Otherwise it is given up 60
  // seconds early: an expiry of 13:00:00 means a new login from 12:59:00 on.
  orm::Time until = now.add(5min);
  if (auto exp = orm::parseTime(ar.expire)) until = exp->add(-60s);
  std::lock_guard lock(tokenMu_);
  token_ = ar.token;
  tokenUntil_ = until;
  return ar.token;
}

orm::Result<httpclient::HTTPResponse> Client::send(const orm::Context& ctx, std::string_view path,
                                                   const std::string& token,
                                                   std::string body) const {
  httpclient::HTTPRequest req{.URL = cfg_.URL + std::string(path),
                              .Headers = {"Content-Type: application/json", userAgentHeader()},
                              .Body = std::move(body),
                              .Timeout = kTimeout,
                              .MaxBody = kMaxAnswer,
                              .InsecureSkipVerify = cfg_.InsecureSkipVerify};
  // The login passes an empty token and so goes out without this header.
  if (!token.empty()) req.Headers.push_back("Authorization: Bearer " + token);
  return httpclient::HTTPDo(ctx, req);
}

}  // namespace crowdsec
