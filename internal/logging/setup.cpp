/*
 * Keeps the process-wide default logger behind a mutex: Setup builds a logger from the level text
 * or debug flag and installs it, and Print logs through it, or writes a plain timed line to stderr
 * while none is set.
 */
#include <mutex>
#include <optional>

#include "internal/logging/line.h"
#include "internal/logging/logging.h"

namespace logging {

namespace {

std::mutex defaultMu;
std::optional<Logger> defaultLogger;

}  // namespace

Level ParseLevel(std::string_view text) {
  if (text == "debug") return Level::Debug;
  if (text == "warn") return Level::Warn;
  if (text == "error") return Level::Error;
  return Level::Info;
}

Logger Setup(std::string_view levelText, bool debug, std::ostream& out) {
  Logger logger(out, debug ? Level::Debug : ParseLevel(levelText));
  SetDefault(logger);
  // Written after SetDefault, and only with the flag, so a normal start adds no record.
  if (debug) logger.Debug("debug-modus aktiv (-debug Flag)");
  return logger;
}

void SetDefault(Logger logger) {
  std::lock_guard lock(defaultMu);
  defaultLogger = std::move(logger);
}

Logger Default() {
  std::lock_guard lock(defaultMu);
  return defaultLogger ? *defaultLogger : Logger();
}

void Print(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::optional<Logger> logger;
  {
    std::lock_guard lock(defaultMu);
    // Copied under the lock and used after it, so writing does not hold up SetDefault.
    logger = defaultLogger;
  }
  if (logger) {
    logger->Info(text);
    return;
  }
  std::string line = detail::plainTimeText(std::chrono::system_clock::now());
  line.push_back(' ');
  line += text;
  line.push_back('\n');
  std::cerr << line << std::flush;
}

}  // namespace logging
