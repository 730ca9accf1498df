#pragma once
// What the background work and the upgrade steps of one DB keep beside the handle: the registered
// reactors and the running worker thread, the declared migration steps and the replaces of the
// running upgrade. The handle holds it as one of its layer states; Close stops the thread and
// joins it.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "orm/sql/db.h"
#include "orm/worker/reactor.h"

namespace orm {

struct MigrationStep;
struct ActiveReplaces;

struct Background {
  std::mutex reactorMu;
  std::vector<std::shared_ptr<const Reactor>> reactors;

  std::mutex runMu;
  std::jthread thread;  // the worker, once started; guarded by runMu
  // Set when the handle's Close stopped the worker, or had begun before this state was made: no
  // worker may start after it, since nothing would join it. Guarded by runMu.
  bool closed = false;

  // Requests the worker's stop, waits for it, and refuses later starts.
  void stop();
};

struct WorkerState {
  // Adds the hook by which Close stops the worker, before the instance rows and pools go away.
  explicit WorkerState(DB& db);

  const std::shared_ptr<Background> background = std::make_shared<Background>();
  // Replace steps and batch scripts by the schema version whose upgrade runs them; written before
  // Migrate, only read afterwards. None in the service.
  std::map<int, std::vector<std::shared_ptr<const MigrationStep>>> migrations;
  // The replaces of the running upgrade by old table name, for the dual-write drain; swapped whole.
  std::atomic<std::shared_ptr<const ActiveReplaces>> activeReplace;
};

inline WorkerState& workerState(DB& db) { return db.layerState<WorkerState>(); }

std::shared_ptr<Background> backgroundOf(DB& db);

}  // namespace orm
