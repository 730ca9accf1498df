#pragma once
// What the background work of one DB keeps beside the handle: the registered reactors and the
// running worker thread. Made on first use; Close stops the thread, joins it and forgets the rest.

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "orm/sql/db.h"
#include "orm/worker/reactor.h"

namespace orm {

struct Background {
  ID instance;  // the DB's instance, so a later handle at the same address is not mistaken for it

  std::mutex reactorMu;
  std::vector<std::shared_ptr<const Reactor>> reactors;

  std::mutex runMu;
  std::jthread thread;  // the worker, once started

  // Requests the worker's stop and waits for it.
  void stop();
};

std::shared_ptr<Background> backgroundOf(DB& db);

}  // namespace orm
