#pragma once
// Tessarin's clock: every time it stores itself comes from nowUTC().

#include <functional>

#include "orm/base/time.h"

namespace orm {

Time nowUTC();
// What the repository writes into autocreate/autoupdate fields.
inline Time nowValue() { return nowUTC(); }

// Replaces the clock until the returned guard is destroyed (tests only).
class ClockOverride {
 public:
  explicit ClockOverride(std::function<Time()> clock);
  ~ClockOverride();
  ClockOverride(const ClockOverride&) = delete;
  ClockOverride& operator=(const ClockOverride&) = delete;

 private:
  std::function<Time()> previous_;
};

}  // namespace orm
