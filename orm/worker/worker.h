#pragma once
// The background worker of a DB: one thread that keeps the read models up to date, snapshots and
// archives event-sourced models, feeds reactors, drains the dual-write queue and refreshes the
// instance heartbeat. A pass runs at start, on every 200 ms tick and 15 ms after each wake-up
// that Append sends. Each step runs only while this process holds its lease.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orm/base/context.h"
#include "orm/base/error.h"
#include "orm/base/wake_queue.h"
#include "orm/worker/snapshot.h"

namespace orm {

class DB;
struct Background;
struct Model;

// Starts db's worker unless it already runs; Close stops and joins it, and so does the end of
// ctx. Call it after Migrate; once Close has begun it starts nothing and answers ErrDBClosed.
Status StartWorkers(DB& db, const Context& ctx);

// The state of one worker and its passes. The thread that StartWorkers starts drives one; tests
// drive passes directly.
class Worker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Worker(DB& db);
  // clock paces the heartbeat and the trust in held leases (tests pass their own).
  Worker(
      DB& db, std::shared_ptr<Background> bg,
      std::function<Clock::time_point()> clock = [] { return Clock::now(); });

  // One pass; does nothing before Migrate. Errors are dropped: the work is retried next pass.
  void processOnce(const Context& ctx);
  // Whether this process holds the lease; a lease it holds is trusted for 7.5 s without asking
  // the database.
  bool tryLease(const Context& ctx, const std::string& name);

 private:
  // Per geo, the live events table's highest seq and the projection's checkpoint.
  using Fingerprint = std::map<std::string, std::pair<int64_t, int64_t>>;
  // What the last runs of a model's snapshot and archive steps covered.
  struct Marks {
    std::optional<Fingerprint> done;  // both steps completed at this state
    std::optional<GeoSeqs> scanned;   // live seqs covered by the last complete snapshot run
  };
  struct EsModel {
    const Model* m;
    std::string lease;
  };

  void beat(const Context& ctx);
  void maintain(const Context& ctx, const Model& m, const std::string& lease);
  Result<Fingerprint> fingerprint(const Context& ctx, const Model& m);
  const std::vector<EsModel>& esModels();

  DB& db_;
  std::shared_ptr<Background> bg_;
  std::function<Clock::time_point()> clock_;
  std::optional<Clock::time_point> lastBeat_;
  std::unordered_map<std::string, Clock::time_point> leaseUntil_;
  // Valid only while the lease was held without a break; by lease name.
  std::unordered_map<std::string, Marks> marks_;
  std::optional<std::vector<EsModel>> esModels_;
};

namespace detail {
// Waits for the next pass: the tick at nextTick (moved on to the following one), or a wake-up
// signal and 15 ms more. False when ctx ended first.
bool awaitPass(WakeQueue& wake, const Context& ctx, Worker::Clock::time_point& nextTick);
}  // namespace detail

}  // namespace orm
