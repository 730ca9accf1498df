#pragma once
// What the admin interface shows about the running program: build values, compiler, platform
// and uptime.

#include <chrono>
#include <cstdint>
#include <string>

#include "orm/base/clock.h"
#include "orm/model/record.h"

namespace services {

struct SystemInfo {
  std::string Version;
  std::string Build;
  std::string BuiltAt;
  std::string CompilerVersion;
  std::string Platform;  // "<os>/<processor>", e.g. "linux/amd64"
  int64_t UptimeSeconds = 0;

  ORM_FIELDS(SystemInfo, ORM_FJ(Version, "", "version"), ORM_FJ(Build, "", "build"),
             ORM_FJ(BuiltAt, "", "built_at"), ORM_FJ(CompilerVersion, "", "compiler_version"),
             ORM_FJ(Platform, "", "platform"), ORM_FJ(UptimeSeconds, "", "uptime_seconds"))
};

class SystemService {
 public:
  // Uptime counts from now on the clock's steady scale; the clock must outlive the service.
  explicit SystemService(const orm::Clock& clock = orm::systemClock());

  SystemInfo Info() const;

 private:
  const orm::Clock* clock_;
  orm::Clock::SteadyPoint startedAt_;
};

}  // namespace services
