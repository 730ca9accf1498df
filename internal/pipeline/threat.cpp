/*
 * Adds up signal weights per address in a window that starts with the address's first signal, and
 * gives a detection once the sum reaches the threshold and the cool-down allows it. Record looks
 * up the signal, takes the mutex, opens or renews the window, then scores and decides. Entries
 * outlive their window so that the last report time carries over; when the map is large, Record
 * sweeps out those that no longer matter.
 */
#include "internal/pipeline/threat.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace pipeline {

namespace {

using namespace std::chrono_literals;

struct WeightedSignal {
  std::string_view name;
  int weight;
};

// A row's position is also its index in Window::counts. Names are compared exactly, case included.
constexpr std::array<WeightedSignal, 12> kTable{{
    {"honeypot", 50},
    {"replay", 50},
    {"pow ungueltig", 35},
    {"altcha ungueltig", 35},
    {"challenge ungueltig", 30},
    {"site-key/origin unbekannt", 25},
    {"reputation", 25},
    {"absender-adresse geblockt", 20},
    {"zu schnell ausgefuellt", 20},
    {"rate-limit", 15},
    {"eingabe-haertung", 10},
    {"herkunftsland gesperrt", 10},
}};

// The signal's index in kTable, or kTable.size().
size_t indexOf(std::string_view signal) {
  return static_cast<size_t>(
      std::find_if(kTable.begin(), kTable.end(),
                   [&](const WeightedSignal& s) { return s.name == signal; }) -
      kTable.begin());
}

}  // namespace

int Weight(std::string_view signal) {
  size_t i = indexOf(signal);
  return i < kTable.size() ? kTable[i].weight : 0;
}

ThreatTracker::ThreatTracker(orm::Duration window, int threshold, orm::Duration cooldown,
                             const orm::Clock& clock)
    : window_(window > orm::Duration::zero() ? window : orm::Duration(10min)),
      threshold_(threshold >= 1 ? threshold : 100),
      cooldown_(cooldown),
      clock_(clock) {
  static_assert(kTable.size() == kSignals);
}

std::unique_ptr<ThreatTracker> NewThreatTracker(orm::Duration window, int threshold,
                                                orm::Duration cooldown) {
  return std::make_unique<ThreatTracker>(window, threshold, cooldown);
}

std::optional<Detection> ThreatTracker::Record(std::string_view address, std::string_view signal) {
  const size_t sig = indexOf(signal);
  // Checked before the lock and the lookup, so an ignored signal creates no entry.
  if (address.empty() || sig >= kTable.size()) return std::nullopt;
  const orm::Time now = clock_.now();
  std::lock_guard lock(mu_);

  auto it = windows_.find(address);
  if (it == windows_.end() || now.sub(it->second.start) >= window_) {
    if (windows_.size() > kSweepAbove && sweepDue(now)) {
      sweep(now);
      it = windows_.find(address);  // the sweep may have removed it
    }
    Window fresh{.start = now};
    if (it != windows_.end()) {
      // Keeps the cool-down running across windows: with 10 minutes and 4 hours, an address that
      // reaches the threshold again in its next window is not reported twice.
      fresh.reportedAt = it->second.reportedAt;
      it->second = fresh;
    } else {
      it = windows_.emplace(std::string(address), fresh).first;
    }
  }
  Window& w = it->second;
  w.score += kTable[sig].weight;
  ++w.counts[sig];
  if (w.score < threshold_) return std::nullopt;
  if (!w.reportedAt.isZero() && now.sub(w.reportedAt) < cooldown_) return std::nullopt;
  // Set just for a detection that is returned, so suppressed signals do not prolong the cool-down.
  w.reportedAt = now;

  Detection d{.IP = std::string(address), .Score = w.score, .Window = window_};
  for (size_t i = 0; i < kSignals; ++i) {
    if (w.counts[i] == 0) continue;
    d.Events += w.counts[i];
    d.Signals.push_back(w.counts[i] == 1 ? std::string(kTable[i].name)
                                         : fmt::format("{} x{}", kTable[i].name, w.counts[i]));
  }
  // The loop above goes in table order, which is by weight, not by name.
  std::sort(d.Signals.begin(), d.Signals.end());
  return d;
}

bool ThreatTracker::sweepDue(orm::Time now) const {
  // If a sweep leaves 60000 entries, the next is due after a window length or at 120000 entries.
  // Before the first sweep the size is 0, so the second test holds at once.
  return now.sub(lastSweep_) >= window_ || windows_.size() >= 2 * sizeAfterSweep_;
}

void ThreatTracker::sweep(orm::Time now) {
  // An ended window stays while its cool-down runs, since erasing it would lose reportedAt and
  // allow an early repeat.
  std::erase_if(windows_, [&](const auto& kv) {
    const Window& w = kv.second;
    return now.sub(w.start) >= window_ &&
           (w.reportedAt.isZero() || now.sub(w.reportedAt) >= cooldown_);
  });
  lastSweep_ = now;
  sizeAfterSweep_ = windows_.size();
}

size_t ThreatTracker::size() const {
  std::lock_guard lock(mu_);
  return windows_.size();
}

}  // namespace pipeline
