/*
 * Limits repeated messages: each key may write a burst of records per interval, and the rest are
 * counted and later reported in one summary. Log, Flush and the destructor gather due summaries
 * under the mutex and write them after releasing it, so slow output does not block other callers.
 * No timer runs here, so an elapsed interval is reported at the next such call.
 */
#include "internal/locale/locale.h"
#include "internal/logging/logging.h"

namespace logging {

Throttle::Throttle(Logger logger, int burst, std::chrono::nanoseconds interval,
                   const orm::Clock& clock)
    : logger_(std::move(logger)), burst_(burst), interval_(interval), clock_(clock) {}

Throttle::~Throttle() {
  std::vector<Summary> due;
  {
    std::lock_guard lock(mu_);
    takeDue(clock_.steady(), due, true);
  }
  write(due);
}

void Throttle::takeDue(std::chrono::steady_clock::time_point now, std::vector<Summary>& out,
                       bool all) {
  for (auto& [key, e] : entries_) {
    if (!all && now - e.start < interval_) continue;
    if (e.suppressed > 0) out.push_back({e.level, key, e.msg, e.suppressed});
    // A new interval starts with the next record of this key.
    e.written = 0;
    e.suppressed = 0;
    e.start = now;
  }
}

void Throttle::write(const std::vector<Summary>& due) const {
  for (const Summary& s : due)
    logger_.Log(s.level,
                locale::T("gleichartige meldungen zusammengefasst", "similar messages summarised"),
                {{"message", s.msg},
                 {"key", s.key},
                 {"suppressed", s.suppressed},
                 {"interval", interval_}});
}

void Throttle::Log(Level l, std::string_view key, std::string_view msg,
                   std::initializer_list<Attr> attrs) {
  if (!logger_.Enabled(l)) return;
  const auto now = clock_.steady();
  std::vector<Summary> due;
  bool pass;
  {
    std::lock_guard lock(mu_);
    // Runs before the lookup, so a record arriving after its key's interval counts towards the new
    // burst.
    takeDue(now, due, false);
    auto it = entries_.find(key);
    if (it == entries_.end()) it = entries_.emplace(std::string(key), Entry{.start = now}).first;
    Entry& e = it->second;
    pass = e.written < burst_;
    if (pass) {
      ++e.written;
    } else {
      ++e.suppressed;
      // The summary takes the level and text of the last suppressed record.
      e.level = l;
      e.msg = std::string(msg);
    }
  }
  // Goes first, so the old interval's summary precedes the new record.
  write(due);
  if (pass) logger_.Log(l, msg, attrs);
}

void Throttle::Flush() {
  std::vector<Summary> due;
  {
    std::lock_guard lock(mu_);
    takeDue(clock_.steady(), due, false);
  }
  write(due);
}

}  // namespace logging
