#pragma once
// The rhythm of a periodic job: ticks at fixed times, each job run to its end in the job's own
// task, ticks that come due during a run merged into one run right after it.

#include <chrono>
#include <functional>
#include <memory>

#include "orm/base/clock.h"
#include "orm/base/context.h"
#include "orm/base/time.h"

namespace worker {

// Runs job at first, first + period, first + 2 period, ... after the call until ctx ends. A tick
// that comes due while job runs starts it again right after it ends (however many came due), and
// the ticks keep their rhythm; missed ones are not made up. The ticks are read and waited for on
// clock's steady scale.
void RunTicker(const orm::Context& ctx, const orm::Clock& clock, orm::Duration first,
               orm::Duration period, const std::function<void()>& job);

}  // namespace worker
