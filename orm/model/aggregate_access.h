#pragma once
// The library's own access to the private state of an embedded Aggregate: row scanning and the
// event store wire a record to the handle and model it was read through.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "orm/model/aggregate_base.h"

namespace orm {

class Handle;
struct Model;

// What an aggregate needs to append to itself: the handle it was read through and its model.
struct EsRuntime {
  Handle* h = nullptr;
  const Model* m = nullptr;
  // Set when h is a transaction's, whose handle ends with it: false from then on, and the
  // record goes on through the database handle itself.
  std::shared_ptr<const std::atomic<bool>> txOpen;
  Handle* outside = nullptr;

  Handle& handle() const { return txOpen && !txOpen->load() ? *outside : *h; }
};

struct AggregateAccess {
  static void setID(Aggregate& a, const ID& id) { a.id_ = id; }
  static void setVersion(Aggregate& a, int64_t v) { a.version_ = v; }
  static void setUpdatedAt(Aggregate& a, const Time& t) { a.updatedAt_ = t; }
  static void setRuntime(Aggregate& a, std::shared_ptr<const EsRuntime> rt) {
    a.rt_ = std::move(rt);
  }
  static void setSelf(Aggregate& a, void* self) { a.self_ = self; }

  static const std::shared_ptr<const EsRuntime>& runtime(const Aggregate& a) { return a.rt_; }
  static void* self(const Aggregate& a) { return a.self_; }

  // Binds a record read from its model's read table: its identity, version and runtime.
  static void wire(Aggregate& a, std::shared_ptr<const EsRuntime> rt, const ID& id, int64_t version,
                   void* self) {
    setID(a, id);
    setVersion(a, version);
    setRuntime(a, std::move(rt));
    setSelf(a, self);
  }
};

}  // namespace orm
