#include "orm/base/clock.h"

#include <atomic>
#include <chrono>
#include <memory>

namespace orm {

namespace {
using Fn = std::function<Time()>;
// Background threads read the clock while a test may replace it.
std::atomic<bool> overridden{false};
std::atomic<std::shared_ptr<const Fn>>& clockFn() {
  static std::atomic<std::shared_ptr<const Fn>> fn;
  return fn;
}
}  // namespace

Time nowUTC() {
  if (overridden.load(std::memory_order_acquire))
    if (auto fn = clockFn().load()) return (*fn)().utc();
  return Time::fromSys(std::chrono::system_clock::now());
}

ClockOverride::ClockOverride(std::function<Time()> clock) {
  auto prev = clockFn().exchange(std::make_shared<const Fn>(std::move(clock)));
  previous_ = prev ? *prev : Fn();
  overridden.store(true, std::memory_order_release);
}

ClockOverride::~ClockOverride() {
  if (previous_) {
    clockFn().store(std::make_shared<const Fn>(std::move(previous_)));
  } else {
    overridden.store(false, std::memory_order_release);
    clockFn().store(nullptr);
  }
}

}  // namespace orm
