#include "orm/worker/worker.h"

#include "orm/sql/db.h"
#include "orm/worker/dualwrite.h"
#include "orm/worker/instances.h"
#include "orm/worker/leases.h"
#include "orm/worker/projection.h"
#include "orm/worker/reactor.h"
#include "orm/worker/worker_state.h"

namespace orm {

namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 200ms;
constexpr auto kWakeDelay = 15ms;
constexpr auto kBeatEvery = 5s;
constexpr auto kLeaseTTL = 15s;
constexpr auto kLeaseTrust = 7500ms;

// A failing step must not stop the others, nor the thread: its work is retried next pass.
template <class F>
void step(F&& f) {
  try {
    (void)f();
  } catch (...) {
  }
}

void workerLoop(DB& db, std::shared_ptr<Background> bg, const Context& parent,
                std::stop_token stop) {
  auto [ctx, cancel] = parent.withCancel();
  std::stop_callback onStop(stop, [c = cancel] { c->request_stop(); });
  Worker worker(db, std::move(bg));
  auto nextTick = Worker::Clock::now() + kTick;
  while (!ctx.done()) {
    worker.processOnce(ctx);
    if (!detail::awaitPass(db.wake(), ctx, nextTick)) return;
  }
}

}  // namespace

namespace detail {

bool awaitPass(WakeQueue& wake, const Context& ctx, Worker::Clock::time_point& nextTick) {
  while (!ctx.done()) {
    const auto now = Worker::Clock::now();
    if (now >= nextTick) {
      // Like a ticker: one tick that came during the pass is taken, the ones it missed are not.
      nextTick += kTick * (1 + (now - nextTick) / kTick);
      return true;
    }
    auto until = nextTick;
    if (ctx.deadline() && *ctx.deadline() < until) until = *ctx.deadline();
    if (wake.wait(ctx.stopToken(), until - now)) return ctx.sleepFor(kWakeDelay);
  }
  return false;
}

}  // namespace detail

Status StartWorkers(DB& db, const Context& ctx) {
  auto bg = backgroundOf(db);
  std::lock_guard lk(bg->runMu);
  if (bg->closed) return fail(ErrDBClosed);
  if (bg->thread.joinable()) return {};
  bg->thread = std::jthread(
      [&db, bg, ctx](std::stop_token stop) { workerLoop(db, bg, ctx, std::move(stop)); });
  return {};
}

Worker::Worker(DB& db) : Worker(db, backgroundOf(db)) {}

Worker::Worker(DB& db, std::shared_ptr<Background> bg, std::function<Clock::time_point()> clock)
    : db_(db), bg_(std::move(bg)), clock_(std::move(clock)) {}

const std::vector<Worker::EsModel>& Worker::esModels() {
  if (!esModels_) {
    esModels_.emplace();
    for (const Model* m : db_.registry().ordered)
      if (m->kind == ModelKind::EventSourced && m->es)
        esModels_->push_back(EsModel{m, "worker:es:" + m->table});
  }
  return *esModels_;
}

void Worker::processOnce(const Context& ctx) {
  if (!db_.migrated()) return;
  beat(ctx);
  for (const auto& [m, lease] : esModels()) {
    if (ctx.done()) return;
    if (!tryLease(ctx, lease)) continue;
    step([&] { return processProjection(db_, ctx, *m); });
    step([&] { maintain(ctx, *m, lease); });
  }
  std::vector<std::shared_ptr<const Reactor>> reactors;
  {
    std::lock_guard lk(bg_->reactorMu);
    reactors = bg_->reactors;
  }
  for (const auto& r : reactors) {
    if (ctx.done()) return;
    const std::string lease = "worker:view:" + r->name;
    if (!tryLease(ctx, lease)) continue;
    // Bounded by the lease like the drain below: a long backlog is worked off over several passes,
    // each after a renewal.
    const auto until = leaseUntil_[lease];
    step([&] { return processReactor(db_, ctx, *r, [&] { return clock_() < until; }); });
  }
  if (ctx.done()) return;
  if (tryLease(ctx, "worker:dualwrite"))
    step([&] { return drainDualWrite(db_, ctx, leaseUntil_["worker:dualwrite"]); });
}

// With the heartbeat the tenant cache is read again, so that tenants archived by another
// instance are refused here within seconds.
void Worker::beat(const Context& ctx) {
  const auto now = clock_();
  if (lastBeat_ && now - *lastBeat_ < kBeatEvery) return;
  db_.tenants().refresh(ctx);
  if (heartbeat(db_, ctx)) lastBeat_ = now;
}

bool Worker::tryLease(const Context& ctx, const std::string& name) {
  const auto now = clock_();
  auto it = leaseUntil_.find(name);
  if (it != leaseUntil_.end() && now < it->second) return true;
  // The database's lease ends a full ttl after the last renewal; past that, another instance may
  // have held it in between.
  const bool unbroken = it != leaseUntil_.end() && now < it->second - kLeaseTrust + kLeaseTTL;
  auto held = acquireLease(db_, ctx, name, kLeaseTTL);
  if (!held || !*held) {
    leaseUntil_.erase(name);
    marks_.erase(name);
    return false;
  }
  if (!unbroken) marks_.erase(name);
  leaseUntil_[name] = now + kLeaseTrust;
  return true;
}

Result<Worker::Fingerprint> Worker::fingerprint(const Context& ctx, const Model& m) {
  auto geos = eventGeos(db_, ctx, m);
  if (!geos) return fail(geos.error());
  const std::string top =
      fmt::format("SELECT MAX(seq) FROM {} WHERE geo = ?", quoteIdent(esEventsTable(m)));
  const std::string consumer = projectionConsumer(m);
  Fingerprint fp;
  for (const auto& geo : *geos) {
    auto row = readQ(db_).queryRow(ctx, top, {geo});
    if (!row) return fail(row.error());
    int64_t seq = 0;
    if (!isNull((*row)[0]))
      if (auto st = detail::decodeIntValue((*row)[0], "seq", seq); !st) return fail(st.error());
    auto cp = getCheckpoint(ctx, readQ(db_), consumer, geo);
    if (!cp) return fail(cp.error());
    fp[geo] = {seq, *cp};
  }
  return fp;
}

// Snapshots and archiving find something new only when events were appended or the projection
// moved (or, with an age trigger, as time passes): without either, a pass skips their scans,
// which read whole tables. With new events, the snapshot scan looks only at the aggregates that
// got some.
void Worker::maintain(const Context& ctx, const Model& m, const std::string& lease) {
  if (m.opts.snapshotDisabled) return;
  const bool ageless = m.opts.snapshotMaxAge <= Duration::zero();
  auto fp = fingerprint(ctx, m);
  Marks& marks = marks_[lease];
  if (ageless && fp && marks.done == *fp) return;
  const GeoSeqs* after = ageless && marks.scanned ? &*marks.scanned : nullptr;
  const bool snapped = static_cast<bool>(maybeSnapshot(db_, ctx, m, after));
  const bool archived = static_cast<bool>(maybeArchive(db_, ctx, m));
  if (snapped && fp) {
    GeoSeqs scanned;
    for (const auto& [geo, seqs] : *fp) scanned[geo] = seqs.first;
    marks.scanned = std::move(scanned);
  }
  if (snapped && archived && fp)
    marks.done = std::move(*fp);
  else
    marks.done.reset();
}

}  // namespace orm
