/*
 * Tells a service manager over a Unix datagram socket that the process is ready, alive and
 * stopping. run repeats the self-checks until one cycle passes, sends READY=1, and from then on
 * lets each tick's cycle decide whether WATCHDOG=1 goes out. Everything happens in the caller's
 * task, so a slow check delays the next signal. The interval is worked out once per run and also
 * sets the time budget of each cycle. A failed send is logged and does not end the loop.
 */
#include "internal/watchdog/watchdog.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#include "internal/locale/locale.h"

namespace watchdog {

namespace detail {

namespace {

using namespace std::chrono_literals;
using locale::T;

constexpr auto kReadyRetry = 200ms;
constexpr auto kMinInterval = 1s;
constexpr auto kDefaultCheckTimeout = 5s;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A decimal 64-bit integer with an optional sign, and nothing else.
std::optional<int64_t> parseInt(std::string_view s) {
  // from_chars accepts a minus sign but no plus, so a single leading plus is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Both tests are needed: overflow shows in ec, while for "12s" from_chars succeeds and stops at
  // the "s", which only end reveals.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string errnoText(int err) { return std::error_code(err, std::system_category()).message(); }

void notify(const logging::Logger& logger, const std::string& socket, std::string_view state) {
  if (auto st = sdNotify(socket, state); !st) {
    logger.Warn(T("watchdog: sd_notify fehlgeschlagen", "watchdog: sd_notify failed"),
                {{"state", state}, {"error", st.error()}});
  }
}

}  // namespace

orm::Duration petInterval(const logging::Logger& logger) {
  const std::string text = env("WATCHDOG_USEC");
  if (text.empty()) return orm::Duration::zero();
  const auto usec = parseInt(text);
  if (!usec || *usec <= 0) {
    logger.Warn(T("watchdog: unlesbares WATCHDOG_USEC -- fuettern deaktiviert",
                  "watchdog: unreadable WATCHDOG_USEC -- petting disabled"),
                {{"value", text}});
    return orm::Duration::zero();
  }
  // A period too long for nanoseconds is as good as none running out.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000;
  // The cap keeps the factor of 1000 from overflowing. 30000000 µs becomes 30000000000 ns, and
  // half of that is 15 s.
  const orm::Duration half{(*usec > kMax ? kMax : *usec) * 1000 / 2};
  // The floor also means that a usable setting never yields zero, which run takes as having no
  // period.
  return half < kMinInterval ? orm::Duration(kMinInterval) : half;
}

orm::Duration checkTimeout(orm::Duration interval) {
  const orm::Duration half = interval / 2;
  // An interval of zero ends up with the 5 s default, while 15 s gives 7.5 s.
  return half < 1ns ? orm::Duration(kDefaultCheckTimeout) : half;
}

orm::Status runChecks(const orm::Context& ctx, const std::vector<SelfCheck>& checks,
                      orm::Duration interval) {
  auto [cycle, cancel] = ctx.withCancel();
  const orm::Context bounded = cycle.withTimeout(checkTimeout(interval));
  // A default Status is a success, so an empty list of checks passes.
  orm::Status result;
  for (const auto& c : checks) {
    if (auto st = c.Check(bounded); !st) {
      result = orm::fail(orm::wrap(st.error(), "check " + c.Name));
      break;
    }
  }
  // Ends only the cycle's own context, so work still holding it can give up while ctx stays live.
  cancel->request_stop();
  return result;
}

orm::Status sdNotify(std::string_view socket, std::string_view message) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size must stay below that of sun_path: the copy then fits and a path keeps its terminating
  // zero.
  if (socket.empty() || socket.size() >= sizeof addr.sun_path)
    return orm::fail(orm::Error(fmt::format("dial unixgram {}: invalid socket path", socket)));
  std::memcpy(addr.sun_path, socket.data(), socket.size());
  const bool abstract = socket.front() == '@';
  // Linux marks an abstract name by a leading zero byte; the "@" merely stands for it in the text.
  if (abstract) addr.sun_path[0] = '\0';
  // An abstract name is exactly its bytes; a path ends with its terminating zero.
  const auto len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size() + (abstract ? 0 : 1));

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return orm::fail(orm::Error(fmt::format("socket: {}", errnoText(errno))));
  orm::Status result;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    result = orm::fail(
        orm::Error(fmt::format("dial unixgram {}: connect: {}", socket, errnoText(errno))));
  } else if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) !=
             static_cast<ssize_t>(message.size())) {
    result = orm::fail(orm::Error(fmt::format("write unixgram {}: {}", socket, errnoText(errno))));
  }
  ::close(fd);
  return result;
}

void run(const orm::Context& ctx, const logging::Logger& logger,
         const std::vector<SelfCheck>& checks, const orm::Clock& clock) {
  const std::string socket = env("NOTIFY_SOCKET");
  if (socket.empty()) return;
  if (const std::string pidText = env("WATCHDOG_PID"); !pidText.empty()) {
    const auto pid = parseInt(pidText);
    // Only a readable PID of another process disables the watchdog; text that does not parse is
    // treated like an unset variable.
    if (pid && *pid != static_cast<int64_t>(::getpid())) {
      logger.Warn(T("watchdog: WATCHDOG_PID passt nicht zum Prozess -- deaktiviert",
                    "watchdog: WATCHDOG_PID does not match this process -- disabled"),
                  {{"watchdog_pid", *pid}, {"pid", static_cast<int64_t>(::getpid())}});
      return;
    }
  }
  const orm::Duration interval = petInterval(logger);

  for (;;) {
    auto st = runChecks(ctx, checks, interval);
    if (st) break;
    // Tested after the checks, since a check may have failed just because ctx ended. Nothing was
    // reported ready yet, so no STOPPING=1 follows.
    if (ctx.done()) return;
    logger.Debug(T("watchdog: warte auf ersten erfolgreichen selbsttest",
                   "watchdog: waiting for first successful self-check"),
                 {{"error", st.error()}});
    if (!clock.sleepUntil(ctx, clock.steady() + kReadyRetry)) return;
  }
  notify(logger, socket, "READY=1");
  logger.Info(T("watchdog: bereit gemeldet", "watchdog: reported ready"), {{"interval", interval}});
  if (interval == orm::Duration::zero()) return;

  const auto step = std::chrono::duration_cast<orm::Clock::SteadyPoint::duration>(interval);
  // next grows by whole steps, so the time a cycle takes does not shift the rhythm: with 15 s,
  // ticks fall 15, 30 and 45 s after this point.
  auto next = clock.steady() + step;
  while (clock.sleepUntil(ctx, next)) {
    // A cycle that overran a tick leaves it out instead of signalling twice in a row.
    const auto now = clock.steady();
    while (next <= now) next += step;
    if (auto st = runChecks(ctx, checks, interval); st) {
      notify(logger, socket, "WATCHDOG=1");
    } else if (!ctx.done()) {
      // The loop goes on after a failure, so a later passing cycle signals again. Failures caused
      // by ctx ending are not logged.
      logger.Error(T("watchdog: selbsttest fehlgeschlagen -- kein watchdog-signal",
                     "watchdog: self-check failed -- withholding watchdog signal"),
                   {{"error", st.error()}});
    }
  }
  notify(logger, socket, "STOPPING=1");
}

}  // namespace detail

void Run(const orm::Context& ctx, const logging::Logger& logger,
         const std::vector<SelfCheck>& checks) {
  detail::run(ctx, logger, checks, orm::systemClock());
}

}  // namespace watchdog
