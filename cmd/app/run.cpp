#include "cmd/app/run.h"

#include "cmd/app/entry.h"
#include "internal/config/config.h"

namespace app {

common::Status run(const Flags& flags, std::optional<logging::Logger>& logger) {
  auto dataDir = resolveDataDir(flags.data);
  if (!dataDir) return common::fail(dataDir.error());
  std::string configPath = flags.config.empty() ? *dataDir + "/config.json" : flags.config;
  auto cfg = config::LoadFrom(configPath);
  if (!cfg) return common::fail(cfg.error());
  if (auto st = applyEnvOverrides(*cfg, processEnv); !st) return st;
  logger = logging::Setup(cfg->LogLevel, flags.debug);
  return {};
}

}  // namespace app
