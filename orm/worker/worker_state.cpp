/*
 * Ties the worker thread to its handle's Close: a hook stops and joins it, and once Close has
 * begun the state starts out closed.
 */
#include "orm/worker/worker_state.h"

namespace orm {

void Background::stop() {
  std::lock_guard lk(runMu);
  closed = true;
  if (!thread.joinable()) return;
  thread.request_stop();
  thread.join();
}

WorkerState::WorkerState(DB& db) {
  if (!db.onClose(DB::CloseStep::StopWork, [bg = background] { bg->stop(); })) {
    std::lock_guard lk(background->runMu);
    background->closed = true;
  }
}

std::shared_ptr<Background> backgroundOf(DB& db) { return workerState(db).background; }

}  // namespace orm
