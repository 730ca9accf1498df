/*
 * Writes finished records to the stream that all copies of a Logger share through one Sink. The
 * line is formatted before the lock is taken, so the mutex covers just the write and the flush.
 */
#include <mutex>

#include "internal/logging/line.h"
#include "internal/logging/logging.h"

namespace logging {

struct Logger::Sink {
  explicit Sink(std::ostream& o) : out(&o) {}
  std::mutex mu;
  std::ostream* out;
};

Logger::Logger() = default;

Logger::Logger(std::ostream& out, Level level, const orm::Clock& clock)
    : sink_(std::make_shared<Sink>(out)), level_(level), clock_(&clock) {}

void Logger::LogAttrs(Level l, std::string_view msg, std::span<const Attr> attrs) const {
  // Also false for a logger without a sink, which guards the uses of sink_ below.
  if (!Enabled(l)) return;
  const auto now = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(clock_->now().unixNano())));
  std::string line = detail::formatRecord(now, l, msg, attrs);
  std::lock_guard lock(sink_->mu);
  sink_->out->write(line.data(), static_cast<std::streamsize>(line.size()));
  sink_->out->flush();
}

}  // namespace logging
