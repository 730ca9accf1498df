#pragma once
// The program's start-up: data directory, environment overrides, the self-checks and the run.

#include <functional>
#include <optional>
#include <string>

#include "internal/common/common.h"
#include "internal/config/config.h"

namespace app {

// The data directory: the flag's value, else PELORIN_DATA, created (mode 0750) when given;
// otherwise the executable's own directory, not created.
orm::Result<std::string> resolveDataDir(const std::string& flagValue);

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The process environment as an EnvLookup.
std::optional<std::string> processEnv(const std::string& name);

// Applies the PELORIN_* overrides to cfg in their fixed order.
orm::Status applyEnvOverrides(config::Config& cfg, const EnvLookup& lookup);

// The "http" self-check: a GET of the service's own health endpoint.
std::function<orm::Status(const orm::Context&)> httpSelfCheck(const config::Config& cfg);

}  // namespace app
