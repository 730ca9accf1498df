#include "orm/base/clock.h"

#include <atomic>
#include <chrono>
#include <memory>

namespace orm {

namespace {
class SystemClock final : public Clock {
 public:
  Time now() const override { return Time::fromSys(std::chrono::system_clock::now()); }
  SteadyPoint steady() const override { return std::chrono::steady_clock::now(); }
  bool sleepUntil(const Context& ctx, SteadyPoint t) const override {
    return ctx.sleepFor(t - std::chrono::steady_clock::now());
  }
};
}  // namespace

const Clock& systemClock() {
  // Never destroyed: threads and exit handlers may read the time until the process is gone.
  static const Clock* const clock = new SystemClock;
  return *clock;
}

ManualClock::ManualClock(Time start) : wall_(start.utc()) {}

Time ManualClock::now() const {
  std::lock_guard lk(mu_);
  return wall_;
}

Clock::SteadyPoint ManualClock::steady() const {
  std::lock_guard lk(mu_);
  return steady_;
}

bool ManualClock::sleepUntil(const Context& ctx, SteadyPoint t) const {
  std::unique_lock lk(mu_);
  // The context's own deadline runs on the real clock; polling it keeps a sleeper bounded.
  while (steady_ < t) {
    if (ctx.done()) return false;
    cv_.wait_for(lk, std::chrono::milliseconds(5));
  }
  return !ctx.done();
}

void ManualClock::advance(Duration d) {
  {
    std::lock_guard lk(mu_);
    wall_ = wall_.add(d);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
  cv_.notify_all();
}

void ManualClock::set(Time t) {
  {
    std::lock_guard lk(mu_);
    auto d = t.utc().sub(wall_);
    if (d > Duration::zero())
      steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    wall_ = t.utc();
  }
  cv_.notify_all();
}

}  // namespace orm
