#include "orm/worker/worker_state.h"

#include <unordered_map>

namespace orm {

namespace {

struct Table {
  std::mutex mu;
  std::unordered_map<const DB*, std::shared_ptr<Background>> byDB;
};

Table& table() {
  static Table t;
  return t;
}

std::shared_ptr<Background> forget(const DB* db) {
  Table& t = table();
  std::lock_guard lk(t.mu);
  auto it = t.byDB.find(db);
  if (it == t.byDB.end()) return nullptr;
  auto bg = std::move(it->second);
  t.byDB.erase(it);
  return bg;
}

}  // namespace

void Background::stop() {
  std::lock_guard lk(runMu);
  if (!thread.joinable()) return;
  thread.request_stop();
  thread.join();
}

std::shared_ptr<Background> backgroundOf(DB& db) {
  Table& t = table();
  std::lock_guard lk(t.mu);
  auto& slot = t.byDB[&db];
  if (slot && slot->instance == db.instanceID()) return slot;
  slot = std::make_shared<Background>();
  slot->instance = db.instanceID();
  // Close runs this first, before the instance rows and pools go away.
  db.onClose(DB::CloseStep::StopWork, [key = &db] {
    if (auto bg = forget(key)) bg->stop();
  });
  return slot;
}

}  // namespace orm
