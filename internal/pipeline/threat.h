#pragma once
// Threat tracking: weighted signals (the gateway's refusal reasons) added up per client address
// over a time window. An address that reaches the threshold gives a detection, at most once per
// cool-down, which a ThreatReporter passes on.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orm/base/clock.h"
#include "orm/base/time.h"

namespace pipeline {

// The weight of a signal name; names without a weight count 0.
int Weight(std::string_view signal);

struct Detection {
  std::string IP;
  int Score = 0;
  orm::Duration Window{};
  std::vector<std::string> Signals;  // "name" or "name xN", in ascending byte order
  int Events = 0;
};

// Where detections go. Report must return at once, whatever happens to the report.
class ThreatReporter {
 public:
  virtual ~ThreatReporter() = default;
  virtual void Report(std::string_view ip, std::string_view reason,
                      const std::vector<std::string>& signals, int score, int events) = 0;
};

class ThreatTracker {
 public:
  // Above this many addresses, creating a window first sweeps the expired ones: at most once per
  // window length, or sooner when the map has doubled since the last sweep, so a flood of new
  // addresses costs amortised constant time per signal instead of a full scan each.
  static constexpr size_t kSweepAbove = 50000;

  // window <= 0 becomes 10 minutes, threshold < 1 becomes 100; the cool-down is taken as it
  // is. The clock (wall time) must outlive the tracker.
  ThreatTracker(orm::Duration window, int threshold, orm::Duration cooldown,
                const orm::Clock& clock = orm::systemClock());

  // Counts the signal for the address; a detection when the address is to be reported now.
  // An empty address or a signal without weight changes nothing.
  std::optional<Detection> Record(std::string_view address, std::string_view signal);

  orm::Duration window() const { return window_; }
  int threshold() const { return threshold_; }
  size_t size() const;

 private:
  static constexpr size_t kSignals = 12;  // the weighted signals, by their index in the table
  struct Window {
    orm::Time start;
    int score = 0;
    std::array<int, kSignals> counts{};
    orm::Time reportedAt;  // zero: never reported
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  bool sweepDue(orm::Time now) const;  // requires mu_
  void sweep(orm::Time now);           // requires mu_

  const orm::Duration window_;
  const int threshold_;
  const orm::Duration cooldown_;
  const orm::Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Window, KeyHash, std::equal_to<>> windows_;  // guarded by mu_
  orm::Time lastSweep_;        // guarded by mu_; the zero time before the first sweep
  size_t sizeAfterSweep_ = 0;  // guarded by mu_
};

std::unique_ptr<ThreatTracker> NewThreatTracker(orm::Duration window, int threshold,
                                                orm::Duration cooldown);

}  // namespace pipeline
