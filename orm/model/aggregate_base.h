#pragma once
// The part of an event-sourced record that the library owns, and the Event its Apply receives.

#include <cstdint>
#include <memory>
#include <string>
#include <typeindex>

#include "orm/base/id.h"
#include "orm/base/time.h"

namespace orm {

struct Event {
  std::string Type;  // short name as declared, e.g. "submission.received"
  int Version = 0;
  orm::Time Time;
  int64_t Seq = 0;
  std::shared_ptr<const void> Payload;
  std::type_index PayloadType = typeid(void);

  // The payload as P, or nullptr when it is of another type.
  template <class P>
  const P* as() const {
    return PayloadType == typeid(P) ? static_cast<const P*>(Payload.get()) : nullptr;
  }
};

struct EsRuntime;

// Embedded by inheritance in every event-sourced record. Not copyable: the record it belongs to
// is reached through `self`, which a copy would leave pointing at the original.
class Aggregate {
 public:
  Aggregate() = default;
  Aggregate(const Aggregate&) = delete;
  Aggregate& operator=(const Aggregate&) = delete;

  const ID& AggregateID() const { return id_; }
  int64_t Version() const { return version_; }
  const orm::Time& UpdatedAt() const { return updatedAt_; }

 private:
  friend struct AggregateAccess;
  ID id_;
  int64_t version_ = 0;
  orm::Time updatedAt_;
  std::shared_ptr<const EsRuntime> rt_;
  void* self_ = nullptr;
};

}  // namespace orm
