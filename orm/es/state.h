#pragma once
// What the event store keeps per handle: the event-type dictionary, the upcasters and the
// watchers. The handle holds it as one of its layer states.

#include <atomic>
#include <memory>

#include "orm/es/watcher_set.h"
#include "orm/model/upcaster.h"
#include "orm/sql/db.h"

namespace orm {

class TypeDict;

struct EsState {
  // The event-type dictionary; absent until Migrate has built it, then swapped whole.
  std::atomic<std::shared_ptr<const TypeDict>> types;
  Upcasters upcasters;  // written before Migrate, only read afterwards
  WatcherSet watchers;  // in-process subscribers to appended events; none in the service
};

inline EsState& esState(const DB& db) { return db.layerState<EsState>(); }

}  // namespace orm
