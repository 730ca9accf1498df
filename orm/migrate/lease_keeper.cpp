/*
 * A background thread renews the lease at a fixed interval until the keeper is destroyed; a
 * renewal that fails or is refused cancels the work's context.
 */
#include "orm/migrate/lease_keeper.h"

#include "orm/worker/leases.h"

namespace orm {

LeaseKeeper::LeaseKeeper(DB& db, const Context& parent, std::string name, Duration ttl,
                         std::chrono::nanoseconds every) {
  auto [ctx, cancel] = parent.withCancel();
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  renewer_ = std::jthread([this, &db, name = std::move(name), ttl, every](std::stop_token stop) {
    // Renewals stop with the keeper, not with the work: the lease is released by the caller.
    auto [rctx, rcancel] = Context::Background().withCancel();
    std::stop_callback onStop(stop, [c = rcancel] { c->request_stop(); });
    while (rctx.sleepFor(every)) {
      auto held = acquireLease(db, rctx, name, ttl);
      // The keeper's own end can break off a renewal, which must not count as a lost lease.
      if (rctx.done()) return;
      if (!held || !*held) {
        // Set before the cancel, so work that sees its context end finds the loss already
        // recorded.
        lost_ = true;
        cancel_->request_stop();
        return;
      }
    }
  });
}

LeaseKeeper::~LeaseKeeper() {
  renewer_.request_stop();
  if (renewer_.joinable()) renewer_.join();
}

Error LeaseKeeper::stopped() const {
  if (lost_) return ErrLeaseLost;
  if (auto e = ctx_.err()) return *e;
  return ErrLeaseLost;
}

}  // namespace orm
