#pragma once
// The start-up order of the service: from the command line to a listening server, and the
// orderly shutdown after a signal.

#include <optional>

#include "cmd/app/flags.h"
#include "internal/common/common.h"
#include "internal/logging/logging.h"

namespace app {

// Blocks SIGINT and SIGTERM in the calling thread and so in every thread started after it; the
// signal task takes them with sigtimedwait. Call first in main.
void blockShutdownSignals();

// Starts the service and returns when it has shut down. logger is set as soon as logging is set
// up, so the caller can report a start-up error through it.
orm::Status run(const Flags& flags, std::optional<logging::Logger>& logger);

}  // namespace app
