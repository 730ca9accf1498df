#pragma once
// Context: passed first to every operation that does I/O. It carries cancellation (a stop token),
// an optional deadline, the tenant and the geo scope. Copies are cheap.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "orm/base/error.h"
#include "orm/base/id.h"

namespace orm {

inline const Error ErrCanceled{"context canceled"};
inline const Error ErrDeadlineExceeded{"context deadline exceeded"};

// The geo instructions of one call: the region written in, and where a replicated record is
// copied to.
struct GeoScope {
  std::string home;
  std::vector<std::string> replicateTo;
  bool replicateAll = false;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background() { return Context(); }

  // A child that is also cancelled when the returned source is stopped.
  std::pair<Context, std::shared_ptr<std::stop_source>> withCancel() const;
  // A child with a deadline (the earlier of this one's and now + d).
  Context withTimeout(std::chrono::nanoseconds d) const;
  Context withDeadline(Clock::time_point t) const;
  Context withTenant(ID tenant) const {
    Context c = *this;
    c.tenant_ = tenant;
    return c;
  }
  Context withGeoScope(GeoScope scope) const {
    Context c = *this;
    c.geoScope_ = std::make_shared<const GeoScope>(std::move(scope));
    return c;
  }

  const std::stop_token& stopToken() const { return stop_; }
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  const ID& tenant() const { return tenant_; }
  // The call's geo scope, or nullptr when none was given.
  const GeoScope* geoScope() const { return geoScope_.get(); }

  bool done() const { return err().has_value(); }
  // Why the context is done: ErrCanceled, ErrDeadlineExceeded, or nothing.
  std::optional<Error> err() const;
  Status check() const {
    if (auto e = err()) return fail(*e);
    return {};
  }
  // Sleeps up to d; returns false when the context ended first.
  bool sleepFor(std::chrono::nanoseconds d) const;

 private:
  std::stop_token stop_;
  std::shared_ptr<void> keep_;  // keeps the link from a parent's token alive
  std::optional<Clock::time_point> deadline_;
  ID tenant_;
  std::shared_ptr<const GeoScope> geoScope_;  // shared, so copies stay cheap; never changed
};

}  // namespace orm
