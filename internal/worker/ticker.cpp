#include "internal/worker/ticker.h"

#include <condition_variable>
#include <mutex>

namespace worker {

namespace {

class SystemClock final : public TickClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  bool waitUntil(const std::stop_token& stop, time_point t) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_until(lock, stop, t, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

std::shared_ptr<TickClock> SystemTickClock() {
  static const std::shared_ptr<TickClock> clock = std::make_shared<SystemClock>();
  return clock;
}

void RunTicker(const orm::Context& ctx, TickClock& clock, orm::Duration first, orm::Duration period,
               const std::function<void()>& job) {
  using D = TickClock::time_point::duration;
  const auto origin = clock.now() + std::chrono::duration_cast<D>(first);
  const auto step = std::chrono::duration_cast<D>(period);
  auto due = origin;
  while (!ctx.done() && clock.waitUntil(ctx.stopToken(), due)) {
    const auto taken = clock.now();
    job();
    // The first tick after the one just taken: when it came due during the run it is pending and
    // the wait returns at once; the ticks between it and now were merged into it.
    due = origin + ((taken - origin) / step + 1) * step;
  }
}

}  // namespace worker
