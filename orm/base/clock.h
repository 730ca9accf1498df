#pragma once
// Tessarin's clock: every time it stores itself comes from its handle's Clock (DB::clock()). Code
// that reads the time takes a Clock, so tests can place "now" anywhere and move it without
// sleeping.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "orm/base/context.h"
#include "orm/base/time.h"

namespace orm {

// Wall time for what is stored or shown, a monotonic scale for intervals and waits (a rate
// window or a tick must not move when the wall clock is set).
class Clock {
 public:
  using SteadyPoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual Time now() const = 0;  // UTC
  virtual SteadyPoint steady() const = 0;
  // Waits until steady() reaches t; false when ctx ended first.
  virtual bool sleepUntil(const Context& ctx, SteadyPoint t) const = 0;
};

// The system's clocks.
const Clock& systemClock();

// A clock that moves only when told to (tests). Safe to read and move from any thread; a
// sleeper wakes when the clock is moved past its time or its context ends.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Time start = Time::fromSys(std::chrono::system_clock::now()));
  Time now() const override;
  SteadyPoint steady() const override;
  bool sleepUntil(const Context& ctx, SteadyPoint t) const override;
  // Moves both scales forward by d.
  void advance(Duration d);
  // Sets the wall time; the steady scale moves by the same amount when t is later.
  void set(Time t);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  Time wall_;
  SteadyPoint steady_{};
};

}  // namespace orm
