#pragma once
// The service manager's notify protocol: readiness once the self-checks pass, a liveness signal
// at half the watchdog period while they keep passing, and the shutdown notice.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logging/logging.h"
#include "orm/base/clock.h"
#include "orm/base/context.h"
#include "orm/base/error.h"
#include "orm/base/time.h"

namespace watchdog {

struct SelfCheck {
  std::string Name;
  std::function<orm::Status(const orm::Context&)> Check;
};

// Speaks the protocol in the calling task until ctx ends; returns at once without NOTIFY_SOCKET.
// Reads NOTIFY_SOCKET, WATCHDOG_PID and WATCHDOG_USEC.
void Run(const orm::Context& ctx, const logging::Logger& logger,
         const std::vector<SelfCheck>& checks);

namespace detail {

// Run, reading the time and waiting on clock's steady scale (tests move a clock of their own).
void run(const orm::Context& ctx, const logging::Logger& logger,
         const std::vector<SelfCheck>& checks, const orm::Clock& clock);

// Half of WATCHDOG_USEC, at least one second; 0 without a usable value (a warning for one that
// is set but unreadable, zero or negative).
orm::Duration petInterval(const logging::Logger& logger);

// The time one cycle of checks may take: half the interval, or 5 s without one.
orm::Duration checkTimeout(orm::Duration interval);

// Runs the checks in order under one timeout; the first failure ends the cycle with an error
// "check <name>: <its error>" that wraps the check's error.
orm::Status runChecks(const orm::Context& ctx, const std::vector<SelfCheck>& checks,
                      orm::Duration interval);

// Sends message as one datagram to the socket path; a leading "@" names an abstract socket.
orm::Status sdNotify(std::string_view socket, std::string_view message);

}  // namespace detail

}  // namespace watchdog
