#pragma once
// The repositories' clock. Queue times, expiries and the daily quota window are read from it, so
// tests can place "now" anywhere without sleeping.

#include <functional>

#include "orm/base/time.h"

namespace repositories {

// The current time: the system clock unless a test replaced it.
orm::Time now();

// Replaces the clock until the guard is destroyed (tests only).
class ClockOverride {
 public:
  explicit ClockOverride(std::function<orm::Time()> clock);
  ~ClockOverride();
  ClockOverride(const ClockOverride&) = delete;
  ClockOverride& operator=(const ClockOverride&) = delete;

 private:
  std::function<orm::Time()> previous_;
};

// 00:00:00 of the current calendar day in the server's local time zone, so the daily quota
// restarts at local midnight.
orm::Time startOfToday();

}  // namespace repositories
