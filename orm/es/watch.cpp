/*
 * Carries events from publish through offer into the queue of each watcher of the model, where
 * they wait for poll; the set's lock is taken before a watcher's.
 */
#include "orm/es/watch.h"

#include <algorithm>

namespace orm {

std::optional<CloudEvent> Watcher::poll() {
  std::lock_guard lk(mu_);
  if (queue_.empty()) return std::nullopt;
  CloudEvent ev = std::move(queue_.front());
  queue_.pop_front();
  return ev;
}

void Watcher::offer(const CloudEvent& ev) {
  std::lock_guard lk(mu_);
  if (queue_.size() < capacity_) queue_.push_back(ev);
}

void WatcherSet::add(std::shared_ptr<Watcher> w) {
  std::lock_guard lk(mu_);
  watchers_.push_back(std::move(w));
}

void WatcherSet::remove(const std::shared_ptr<Watcher>& w) {
  // Waits for a running publish, so none offers w an event after this returns. An unknown watcher
  // is ignored.
  std::lock_guard lk(mu_);
  std::erase(watchers_, w);
}

bool WatcherSet::has(const Model* m) const {
  std::lock_guard lk(mu_);
  return std::any_of(watchers_.begin(), watchers_.end(),
                     [&](const auto& w) { return w->model() == m; });
}

void WatcherSet::publish(const Model* m, const CloudEvent& ev) const {
  std::lock_guard lk(mu_);
  for (const auto& w : watchers_)
    if (w->model() == m) w->offer(ev);
}

}  // namespace orm
