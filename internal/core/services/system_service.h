#pragma once
// What the admin interface shows about the running program: build values, compiler, platform
// and uptime.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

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
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Uptime counts from now, read from clock (the steady clock unless a test gives another).
  explicit SystemService(Clock clock = std::chrono::steady_clock::now);

  SystemInfo Info() const;

 private:
  Clock clock_;
  std::chrono::steady_clock::time_point startedAt_;
};

}  // namespace services
