#include "internal/worker/ticker.h"

namespace worker {

void RunTicker(const orm::Context& ctx, const orm::Clock& clock, orm::Duration first,
               orm::Duration period, const std::function<void()>& job) {
  using D = orm::Clock::SteadyPoint::duration;
  const auto origin = clock.steady() + std::chrono::duration_cast<D>(first);
  const auto step = std::chrono::duration_cast<D>(period);
  auto due = origin;
  while (!ctx.done() && clock.sleepUntil(ctx, due)) {
    const auto taken = clock.steady();
    job();
    // The first tick after the one just taken: when it came due during the run it is pending and
    // the wait returns at once; the ticks between it and now were merged into it.
    due = origin + ((taken - origin) / step + 1) * step;
  }
}

}  // namespace worker
