#include "orm/worker/worker_state.h"

namespace orm {

void Background::stop() {
  std::lock_guard lk(runMu);
  if (!thread.joinable()) return;
  thread.request_stop();
  thread.join();
}

WorkerState::WorkerState(DB& db) {
  db.onClose(DB::CloseStep::StopWork, [bg = background] { bg->stop(); });
}

std::shared_ptr<Background> backgroundOf(DB& db) { return workerState(db).background; }

}  // namespace orm
