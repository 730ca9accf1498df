#pragma once
// Reporting of detected addresses to a CrowdSec Local API (LAPI) as alerts with one decision,
// logged in as a watcher machine. Reports go through a queue to one sender task, so the request
// path never waits for the network.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/httpclient/httpclient.h"
#include "internal/logging/logging.h"
#include "internal/pipeline/threat.h"
#include "orm/base/clock.h"
#include "orm/base/context.h"
#include "orm/base/error.h"
#include "orm/base/time.h"

namespace crowdsec {

struct Config {
  std::string URL;  // without trailing "/"
  std::string MachineID;
  std::string Password;
  std::string Origin;
  std::string Scenario;
  std::string DecisionType;
  orm::Duration BanDuration{};
  bool InsecureSkipVerify = false;
};

struct Alert {
  std::string IP;
  std::string Reason;
  std::vector<std::string> Signals;
  int Score = 0;
  int Events = 0;
};

class Client final : public pipeline::ThreatReporter {
 public:
  static constexpr size_t kQueueSize = 256;
  static constexpr std::chrono::seconds kTimeout{10};
  static constexpr size_t kMaxAnswer = 64 * 1024;

  // The clock (wall time) must outlive the client.
  Client(Config cfg, logging::Logger logger, const orm::Clock& clock = orm::systemClock());
  // Stops the sender task and waits for it.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the sender task, which runs until ctx ends or the client is destroyed. Once.
  void Start(const orm::Context& ctx);

  // Offers the report to the queue without waiting; a full queue drops it with a warning.
  void Report(std::string_view ip, std::string_view reason, const std::vector<std::string>& signals,
              int score, int events) override;

  const Config& config() const { return cfg_; }

 private:
  friend struct ClientTestPeer;

  void run(std::stop_token stop, orm::Context ctx);
  // One alert to the LAPI, with one fresh login after an authentication refusal.
  orm::Status push(const orm::Context& ctx, const Alert& a);
  // The login token: the cached one unless forced or expired, else a new login.
  orm::Result<std::string> jwt(const orm::Context& ctx, bool force);
  orm::Result<httpclient::HTTPResponse> send(const orm::Context& ctx, std::string_view path,
                                             const std::string& token, std::string body) const;
  std::string alertBody(const Alert& a) const;

  const Config cfg_;
  const logging::Logger logger_;
  const orm::Clock& clock_;

  std::mutex queueMu_;
  std::condition_variable_any queueCv_;
  std::deque<Alert> queue_;  // guarded by queueMu_

  std::mutex tokenMu_;
  std::string token_;     // guarded by tokenMu_
  orm::Time tokenUntil_;  // guarded by tokenMu_

  std::jthread sender_;
};

// Checks and completes the settings: the URL trimmed of white space and trailing "/" (required),
// machine ID and password required, origin "crowdsec", scenario "vantrel/pelorin", decision
// type "ban" and a ban duration of 4 hours where they are empty or not positive.
orm::Result<std::unique_ptr<Client>> New(logging::Logger logger, std::string_view url,
                                         std::string machineID, std::string password,
                                         std::string origin, std::string scenario,
                                         std::string decisionType, orm::Duration banDuration,
                                         bool insecureSkipVerify);

// The text cut to its first 200 bytes followed by "…" when it is longer.
std::string shorten(std::string_view text);

}  // namespace crowdsec
