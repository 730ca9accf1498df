#include "internal/api/server/estimate.h"

#include <algorithm>
#include <cmath>

namespace server {

void RunEstimate::note(std::chrono::nanoseconds d, Point t) {
  // What the runs noted so far weigh at t, relative to their weight at last_; a run that ends
  // before one noted already (lanes note runs as they end) weighs as if it ended with it.
  double fade = 1;
  if (t > last_ && halfLife_.count() > 0)
    fade = std::exp2(-std::chrono::duration<double>(t - last_) /
                     std::chrono::duration<double>(halfLife_));
  sum_ = sum_ * fade + static_cast<double>(d.count());
  weight_ = weight_ * fade + 1;
  last_ = std::max(last_, t);
}

std::chrono::nanoseconds RunEstimate::mean() const {
  if (weight_ <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(std::llround(sum_ / weight_));
}

}  // namespace server
