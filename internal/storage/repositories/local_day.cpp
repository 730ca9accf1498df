#include "internal/storage/repositories/local_day.h"

#include <ctime>

namespace repositories {

orm::Time startOfLocalDay(const orm::Time& now) {
  const std::time_t t = static_cast<std::time_t>(now.unix());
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
