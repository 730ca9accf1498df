#pragma once
// A wake-up queue that holds at most one pending signal; further signals are dropped until it is
// taken.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

namespace orm {

class WakeQueue {
 public:
  // Returns false when a signal was already pending (this one is dropped).
  bool signal() {
    {
      std::lock_guard lk(mu_);
      if (pending_) return false;
      pending_ = true;
    }
    cv_.notify_one();
    return true;
  }

  // Takes the pending signal, waiting up to `d`; false on time-out or stop.
  bool wait(std::stop_token stop, std::chrono::nanoseconds d) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, stop, d, [&] { return pending_; })) return false;
    pending_ = false;
    return true;
  }

  // Takes the pending signal without waiting.
  bool take() {
    std::lock_guard lk(mu_);
    return std::exchange(pending_, false);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

}  // namespace orm
