#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/app/flags.h"
#include "cmd/app/run.h"
#include "internal/logging/logging.h"
#include "internal/version/version.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = app::ParseFlags(argc > 0 ? argv[0] : "pelorin", args);
  if (!parsed.flags) {
    std::fputs(parsed.message.c_str(), stderr);
    return parsed.exitCode;
  }
  const app::Flags& flags = *parsed.flags;
  if (flags.version) {
    fmt::print("Vantrel Pelorin {}\n", version::String());
    return 0;
  }
  app::blockShutdownSignals();
  std::optional<logging::Logger> logger;
  if (auto st = app::run(flags, logger); !st) {
    // Once logging is set up the error goes to the log at a level that is never filtered out.
    if (logger)
      logger->Error(st.error().text());
    else
      logging::Print(st.error().text());
    return 1;
  }
  return 0;
}
