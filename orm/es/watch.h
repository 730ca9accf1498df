#pragma once
// Watchers: in-process subscribers to the events appended to one model. A watcher owns a
// bounded queue; Append offers each new event without waiting and a full queue drops it.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "orm/es/cloudevent.h"
#include "orm/es/watcher_set.h"

namespace orm {

class DB;
struct Model;

class Watcher {
 public:
  Watcher(const Model* m, std::size_t capacity) : model_(m), capacity_(capacity) {}
  const Model* model() const { return model_; }
  // The oldest queued event, if any.
  std::optional<CloudEvent> poll();
  // Queues ev unless the queue is full.
  void offer(const CloudEvent& ev);

 private:
  const Model* model_;
  std::size_t capacity_;
  std::mutex mu_;
  std::deque<CloudEvent> queue_;
};

}  // namespace orm
