#pragma once
// The set of in-process watchers of one DB, kept in the event store's per-handle state
// (es/state.h); the watchers themselves and these operations are in es/watch.h and es/watch.cpp.

#include <memory>
#include <mutex>
#include <vector>

namespace orm {

class Watcher;
struct CloudEvent;
struct Model;

// The watchers of one DB, guarded by one lock.
class WatcherSet {
 public:
  void add(std::shared_ptr<Watcher> w);
  void remove(const std::shared_ptr<Watcher>& w);
  bool has(const Model* m) const;
  void publish(const Model* m, const CloudEvent& ev) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Watcher>> watchers_;
};

}  // namespace orm
