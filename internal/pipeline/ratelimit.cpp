/*
 * Counts requests per key in fixed windows kept in one hash map, which Allow also trims as it
 * grows. One lock spans lookup, sweep and insertion, so concurrent calls cannot lose a count.
 */
#include "internal/pipeline/ratelimit.h"

namespace pipeline {

RateLimiter::RateLimiter(const orm::Clock& clock) : clock_(clock) {}

std::unique_ptr<RateLimiter> NewRateLimiter() { return std::make_unique<RateLimiter>(); }

bool RateLimiter::Allow(std::string_view key, int limit, orm::Duration window) {
  if (limit <= 0) return true;
  const orm::Time now = clock_.now();
  std::lock_guard lock(mu_);
  auto it = windows_.find(key);
  if (it != windows_.end() && now.sub(it->second.start) < window) {
    // With a limit of 2, the window opens at 1, the second call makes it 2 and passes, the third
    // makes it 3 and is refused.
    return ++it->second.count <= limit;
  }
  if (windows_.size() > kSweepAbove && sweepDue(now, window)) {
    sweep(now, window);  // may have removed the run-out window `it` points to
    it = windows_.find(key);
  }
  if (it != windows_.end())
    it->second = Window{now, 1};  // a run-out window starts again: no new key to copy
  else
    windows_.emplace(std::string(key), Window{now, 1});
  return true;
}

bool RateLimiter::sweepDue(orm::Time now, orm::Duration window) const {
  // sizeAfterSweep_ starts at 0, so the first check is due at once.
  return now.sub(lastSweep_) >= window || windows_.size() >= 2 * sizeAfterSweep_;
}

void RateLimiter::sweep(orm::Time now, orm::Duration window) {
  std::erase_if(windows_, [&](const auto& kv) { return now.sub(kv.second.start) >= window; });
  lastSweep_ = now;
  sizeAfterSweep_ = windows_.size();
}

size_t RateLimiter::size() const {
  std::lock_guard lock(mu_);
  return windows_.size();
}

}  // namespace pipeline
