#pragma once
// Keeps a lease while long work runs: renews it in the background and ends the work's context
// as soon as a renewal fails, so the work never goes on after another instance could take over.

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "orm/base/context.h"
#include "orm/base/error.h"
#include "orm/base/time.h"

namespace orm {

class DB;

inline const Error ErrLeaseLost{"orm: Lease verloren"};

class LeaseKeeper {
 public:
  // The lease must be held already; it is renewed for ttl every `every`.
  LeaseKeeper(DB& db, const Context& parent, std::string name, Duration ttl,
              std::chrono::nanoseconds every);
  // Stops and joins the renewals; does not give the lease up.
  ~LeaseKeeper();
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;

  // The work's context: ends with the parent or when a renewal fails.
  const Context& ctx() const { return ctx_; }
  // The error to return for work that ended: ErrLeaseLost after a failed renewal, else the
  // context's own.
  Error stopped() const;
  bool lost() const { return lost_.load(); }

 private:
  Context ctx_;
  std::shared_ptr<std::stop_source> cancel_;
  std::atomic<bool> lost_{false};
  std::jthread renewer_;
};

}  // namespace orm
