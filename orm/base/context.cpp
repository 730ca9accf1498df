/*
 * Derives child contexts and tells whether one has ended. Cancellation travels down through stop
 * tokens: a callback on the parent's token stops the child's own source, while stopping the child
 * leaves the parent running. Deadlines are plain values, compared with the steady clock when
 * asked.
 */
#include "orm/base/context.h"

namespace orm {

namespace {
struct Link {
  std::shared_ptr<std::stop_source> src;
  std::optional<std::stop_callback<std::function<void()>>> cb;
  std::shared_ptr<void> parentKeep;
};
}  // namespace

std::pair<Context, std::shared_ptr<std::stop_source>> Context::withCancel() const {
  auto link = std::make_shared<Link>();
  link->src = std::make_shared<std::stop_source>();
  // Holds the parent's link, so a grandparent's stop still gets through after the parent context
  // is gone.
  link->parentKeep = keep_;
  if (stop_.stop_possible()) {
    std::weak_ptr<std::stop_source> weak = link->src;
    link->cb.emplace(stop_, std::function<void()>([weak] {
                       if (auto s = weak.lock()) s->request_stop();
                     }));
  }
  Context c = *this;
  c.stop_ = link->src->get_token();
  c.keep_ = link;
  return {c, link->src};
}

Context Context::withTimeout(std::chrono::nanoseconds d) const {
  return withDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
}

Context Context::withDeadline(Clock::time_point t) const {
  Context c = *this;
  if (!c.deadline_ || t < *c.deadline_) c.deadline_ = t;
  return c;
}

std::optional<Error> Context::err() const {
  if (stop_.stop_requested()) return ErrCanceled;
  if (deadline_ && Clock::now() >= *deadline_) return ErrDeadlineExceeded;
  return std::nullopt;
}

bool Context::sleepFor(std::chrono::nanoseconds d) const {
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  bool capped = deadline_ && *deadline_ < until;
  if (capped) until = *deadline_;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  std::stop_token tok = stop_;
  // The predicate is always false, so a spurious wake-up does not end the sleep; a stop request or
  // reaching until does.
  cv.wait_until(lk, tok, until, [] { return false; });
  return !stop_.stop_requested() && !capped;
}

}  // namespace orm
