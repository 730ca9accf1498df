#include "orm/clock.h"

#include <atomic>
#include <chrono>

namespace orm {

namespace {
// Read on every call; written only by tests before the code under test runs.
std::function<Time()>& clockFn() {
  static std::function<Time()> fn;
  return fn;
}
}  // namespace

Time nowUTC() {
  auto& fn = clockFn();
  if (fn) return fn().utc();
  return Time::fromSys(std::chrono::system_clock::now());
}

ClockOverride::ClockOverride(std::function<Time()> clock) : previous_(std::move(clockFn())) {
  clockFn() = std::move(clock);
}
ClockOverride::~ClockOverride() { clockFn() = std::move(previous_); }

}  // namespace orm
