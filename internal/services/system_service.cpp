/*
 * Compiler and platform are fixed at build time by the preprocessor, while uptime is the clock's
 * steady reading at each Info call minus the one taken in the constructor.
 */
#include "internal/services/system_service.h"

#include <fmt/format.h>

#include "internal/version/version.h"

namespace services {

namespace {

// Clang is asked first because it defines __GNUC__ too and would otherwise be reported as g++.
std::string compilerVersion() {
#if defined(__clang__)
  return fmt::format("clang {}", __clang_version__);
#elif defined(__GNUC__)
  return fmt::format("g++ {}", __VERSION__);
#else
  return "unknown";
#endif
}

// Each conditional leaves one string literal, and adjacent literals join: "linux/" and "amd64"
// become "linux/amd64".
constexpr const char* kPlatform =
#if defined(__linux__)
    "linux/"
#else
    "unknown/"
#endif
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#else
    "unknown";
#endif

}  // namespace

SystemService::SystemService(const orm::Clock& clock)
    : clock_(&clock), startedAt_(clock.steady()) {}

SystemInfo SystemService::Info() const {
  // duration_cast cuts towards zero, so 1900 ms gives 1.
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(clock_->steady() - startedAt_);
  return SystemInfo{.Version = std::string(version::Version),
                    .Build = std::string(version::Build),
                    .BuiltAt = std::string(version::BuildTime),
                    .CompilerVersion = compilerVersion(),
                    .Platform = kPlatform,
                    .UptimeSeconds = up.count()};
}

}  // namespace services
