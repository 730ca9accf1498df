#pragma once
// The rhythm of a periodic job: ticks at fixed times, each job run to its end in the job's own
// task, ticks that come due during a run merged into one run right after it.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "orm/base/context.h"
#include "orm/base/time.h"

namespace worker {

// Where the ticker reads the time and waits; tests put a clock of their own in its place.
class TickClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~TickClock() = default;
  virtual time_point now() = 0;
  // Waits until t; false when stop was requested first.
  virtual bool waitUntil(const std::stop_token& stop, time_point t) = 0;
};

// The monotonic system clock.
std::shared_ptr<TickClock> SystemTickClock();

// Runs job at first, first + period, first + 2 period, ... after the call until ctx ends. A tick
// that comes due while job runs starts it again right after it ends (however many came due), and
// the ticks keep their rhythm; missed ones are not made up.
void RunTicker(const orm::Context& ctx, TickClock& clock, orm::Duration first, orm::Duration period,
               const std::function<void()>& job);

}  // namespace worker
