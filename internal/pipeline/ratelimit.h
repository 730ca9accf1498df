#pragma once
// A fixed-window rate limiter keyed by free text. A key's window starts at its first request;
// refused requests count too, so a client that keeps sending stays refused until the window ends.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "orm/base/clock.h"
#include "orm/base/time.h"

namespace pipeline {

class RateLimiter {
 public:
  // Above this many keys, creating a window first sweeps the expired ones: at most once per
  // window length, or sooner when the map has doubled since the last sweep, so a flood of new
  // keys costs amortised constant time per request instead of a full scan each.
  static constexpr size_t kSweepAbove = 50000;

  // An empty limiter on the given clock (wall time), which must outlive it.
  explicit RateLimiter(const orm::Clock& clock = orm::systemClock());

  // True when the request is allowed: at most `limit` per `window` per key. A limit of 0 or
  // less allows everything and records nothing.
  bool Allow(std::string_view key, int limit, orm::Duration window);

  size_t size() const;

 private:
  struct Window {
    orm::Time start;
    int64_t count = 0;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  bool sweepDue(orm::Time now, orm::Duration window) const;  // requires mu_
  void sweep(orm::Time now, orm::Duration window);           // requires mu_

  const orm::Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Window, KeyHash, std::equal_to<>> windows_;  // guarded by mu_
  orm::Time lastSweep_;        // guarded by mu_; the zero time before the first sweep
  size_t sizeAfterSweep_ = 0;  // guarded by mu_
};

// An empty limiter on the system clock.
std::unique_ptr<RateLimiter> NewRateLimiter();

}  // namespace pipeline
