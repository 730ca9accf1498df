#include "internal/storage/repositories/clock.h"

#include <ctime>

namespace repositories {

namespace {
// Written only by tests before the code under test runs.
std::function<orm::Time()>& clockFn() {
  static std::function<orm::Time()> fn;
  return fn;
}
}  // namespace

orm::Time now() {
  auto& fn = clockFn();
  return fn ? fn() : orm::Time::now();
}

ClockOverride::ClockOverride(std::function<orm::Time()> clock) : previous_(std::move(clockFn())) {
  clockFn() = std::move(clock);
}
ClockOverride::~ClockOverride() { clockFn() = std::move(previous_); }

orm::Time startOfToday() {
  const std::time_t t = static_cast<std::time_t>(now().unix());
  std::tm day{};
  localtime_r(&t, &day);
  day.tm_hour = 0;
  day.tm_min = 0;
  day.tm_sec = 0;
  // The zone's own rules decide the offset at midnight, which may differ from now's across a
  // daylight-saving change.
  day.tm_isdst = -1;
  return orm::Time::fromUnix(static_cast<int64_t>(std::mktime(&day)));
}

}  // namespace repositories
