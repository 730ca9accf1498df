#pragma once
// Reactors: subscribers to the stored events of one event-sourced model. The worker offers each
// reactor every event in seq order per geo, archived ones included, and calls it for those whose
// short name matches its path-style glob, in the transaction that also records its progress.

#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "orm/base/context.h"
#include "orm/base/error.h"
#include "orm/es/cloudevent.h"
#include "orm/sql/db.h"

namespace orm {

using ReactorFn = std::function<Status(const Context&, const CloudEvent&, Tx&)>;

struct Reactor {
  std::type_index typ = typeid(void);  // the event-sourced model's record type
  std::string name;                    // names its checkpoint ("view:<name>") and lease
  std::string pattern;                 // glob over the short event name
  ReactorFn fn;
};

// Registers a reactor; a running worker serves it from its next pass.
void addReactor(DB& db, Reactor r);

template <class T>
void AddReactor(DB& db, std::string name, std::string pattern, ReactorFn fn) {
  addReactor(db, Reactor{typeid(T), std::move(name), std::move(pattern), std::move(fn)});
}

// The registered reactors, in registration order.
std::vector<std::shared_ptr<const Reactor>> reactorsOf(DB& db);

// Offers the reactor every event after its checkpoint, 500 per read, one transaction per event.
// A model that is not a registered event-sourced one with a type prefix is left alone. The pass
// ends early once leaseLeft() turns false: past the caller's lease another instance may offer
// the same events.
Status processReactor(
    DB& db, const Context& ctx, const Reactor& r,
    const std::function<bool()>& leaseLeft = [] { return true; });

}  // namespace orm
