#pragma once
// How long one run of a lane's work takes, as the lane's recent runs tell: the guard that
// refuses a request on an expected wait reads it, so new runs must soon outweigh old ones.

#include <chrono>

namespace server {

// The mean of the runs noted, each weighing less the older it is: its weight halves with every
// halfLife after its end, so a slow run gives way to the runs after it, however few. Age alone
// does not lower the mean: a lane that was quiet expects what its last runs took, until a run
// tells otherwise. Not safe for concurrent use.
class RunEstimate {
 public:
  using Point = std::chrono::steady_clock::time_point;

  explicit RunEstimate(std::chrono::nanoseconds halfLife) : halfLife_(halfLife) {}

  // A run of length d that ended at t.
  void note(std::chrono::nanoseconds d, Point t);
  // The estimate of one run; 0 before the first.
  std::chrono::nanoseconds mean() const;

 private:
  std::chrono::nanoseconds halfLife_;
  double sum_ = 0;     // the weighted runs in nanoseconds, at last_
  double weight_ = 0;  // their weights, at last_
  Point last_{};
};

}  // namespace server
