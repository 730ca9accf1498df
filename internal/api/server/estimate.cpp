#include "internal/api/server/estimate.h"

#include <algorithm>
#include <cmath>

namespace server {

double RunEstimate::fade(Point t) const {
  if (t <= last_ || halfLife_.count() <= 0) return 1;
  return std::exp2(-std::chrono::duration<double>(t - last_) /
                   std::chrono::duration<double>(halfLife_));
}

void RunEstimate::note(std::chrono::nanoseconds d, Point t) {
  const double f = fade(t);
  sum_ = sum_ * f + static_cast<double>(d.count());
  weight_ = weight_ * f + 1;
  last_ = std::max(last_, t);
}

std::chrono::nanoseconds RunEstimate::at(Point t) const {
  const double f = fade(t);
  const double weight = std::max(weight_ * f, 1.0);
  return std::chrono::nanoseconds(std::llround(sum_ * f / weight));
}

}  // namespace server
