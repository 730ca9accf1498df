#pragma once
// How long one run of a lane's work takes, as the lane's recent runs tell: the guard that
// refuses a request on an expected wait reads it, so it must forget what is old.

#include <chrono>

namespace server {

// The mean of the runs noted, each weighing less the older it is: its weight halves with every
// halfLife after its end. While the runs together weigh less than one fresh run, the weight
// missing counts as runs of no length, so one slow run fades out of the estimate and that of a
// lane left idle sinks to nothing. Not safe for concurrent use.
class RunEstimate {
 public:
  using Point = std::chrono::steady_clock::time_point;

  explicit RunEstimate(std::chrono::nanoseconds halfLife) : halfLife_(halfLife) {}

  // A run of length d that ended at t.
  void note(std::chrono::nanoseconds d, Point t);
  // The estimate of one run at t (not before the last run noted: then as at its end).
  std::chrono::nanoseconds at(Point t) const;

 private:
  // What the runs noted weigh at t, relative to their weight at last_.
  double fade(Point t) const;

  std::chrono::nanoseconds halfLife_;
  double sum_ = 0;     // the weighted runs in nanoseconds, at last_
  double weight_ = 0;  // their weights, at last_
  Point last_{};
};

}  // namespace server
