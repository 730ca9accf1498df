/*
 * Hashes passwords with Argon2id and checks them against encoded hashes, while a process-wide gate
 * bounds how many of these runs go on at once. Hash and Check each hold a Slot only around the
 * library call, so a slot is free again before the result is turned into a value or an error.
 * HoldRuns takes the whole gate, which makes both functions wait until it is destroyed.
 */
#include "internal/password/password.h"

#include <argon2.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/common/common.h"
#include "internal/common/costly.h"
#include "orm/base/random.h"

namespace password {

namespace {

// In KiB, so one new hash fills 64 MiB; with 8 slots, concurrent Hash calls need up to 512 MiB.
// Check takes its costs from the encoded text, so changing these values leaves existing hashes
// verifiable.
constexpr uint32_t kMemoryKiB = 64 * 1024;
constexpr uint32_t kPasses = 1;
constexpr uint32_t kLanes = 4;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;

// A counting gate over the Argon2id runs of the process.
class RunGate {
 public:
  explicit RunGate(std::size_t slots) : limit_(slots), free_(slots) {}

  // Waits for a slot; false when ctx ended first.
  bool acquire(const orm::Context& ctx) {
    std::unique_lock lock(mu_);
    ++waiting_;
    // Wakes awaitWaiting, which shares this condition variable with the threads waiting for slots.
    changed_.notify_all();
    auto ready = [&] { return free_ > 0; };
    bool got;
    // The result is the predicate's last value, so a free slot is taken even if ctx has already
    // ended.
    if (ctx.deadline())
      got = changed_.wait_until(lock, ctx.stopToken(), *ctx.deadline(), ready);
    else
      got = changed_.wait(lock, ctx.stopToken(), ready);
    --waiting_;
    if (got) --free_;
    return got;
  }

  void release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    // Waiters have different conditions; notify_one could wake one that still cannot proceed and
    // leave an eligible one asleep.
    changed_.notify_all();
  }

  // Takes every slot, waiting for runs in flight to end.
  void takeAll() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return free_ == limit_; });
    free_ = 0;
  }
  void returnAll() {
    {
      std::lock_guard lock(mu_);
      free_ = limit_;
    }
    changed_.notify_all();
  }
  void awaitWaiting(std::size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return waiting_ >= n; });
  }

  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::mutex mu_;
  std::condition_variable_any changed_;  // slots freed, waiters arrived
  std::size_t free_;                     // guarded by mu_
  std::size_t waiting_ = 0;              // guarded by mu_
};

RunGate& gate() {
  // hardware_concurrency may return 0, which would leave a gate that never opens.
  static RunGate g(std::max<std::size_t>(1, std::thread::hardware_concurrency()));
  return g;
}

class Slot {
 public:
  explicit Slot(const orm::Context& ctx) : held_(gate().acquire(ctx)) {}
  ~Slot() {
    // A failed acquire took nothing; releasing anyway would push free_ above the limit.
    if (held_) gate().release();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

}  // namespace

orm::Result<std::string> Hash(std::string_view password) {
  unsigned char salt[kSaltBytes];
  orm::secureRandom(salt, sizeof salt);  // a failing source ends the process
  std::string encoded(
      argon2_encodedlen(kPasses, kMemoryKiB, kLanes, kSaltBytes, kKeyBytes, Argon2_id), '\0');
  common::NoteCostlyWork();
  int rc;
  {
    Slot slot(orm::Context::Background());
    rc = argon2id_hash_encoded(kPasses, kMemoryKiB, kLanes, password.data(), password.size(), salt,
                               sizeof salt, kKeyBytes, encoded.data(), encoded.size());
  }
  if (rc != ARGON2_OK) return orm::fail(orm::Error(argon2_error_message(rc)));
  // The computed length includes the terminating NUL, which must not stay in the string.
  encoded.resize(std::strlen(encoded.c_str()));
  return encoded;
}

orm::Result<bool> Check(const orm::Context& ctx, std::string_view password,
                        std::string_view encoded) {
  // libargon2 reads a C string.
  const std::string text(encoded);
  common::NoteCostlyWork();
  int rc;
  {
    Slot slot(ctx);
    if (!slot.held()) return orm::fail(ctx.err().value_or(orm::ErrCanceled));
    rc = argon2id_verify(text.c_str(), password.data(), password.size());
  }
  if (rc == ARGON2_OK) return true;
  // A wrong password is a normal false; an encoded text that cannot be parsed ends up as an error
  // below.
  if (rc == ARGON2_VERIFY_MISMATCH) return false;
  return orm::fail(orm::Error(argon2_error_message(rc)));
}

std::size_t RunLimit() { return gate().limit(); }

namespace detail {

// Waits for running hashes to finish; a second HoldRuns on the same thread would block forever,
// since free_ stays 0.
HoldRuns::HoldRuns() { gate().takeAll(); }
HoldRuns::~HoldRuns() { gate().returnAll(); }
void HoldRuns::awaitWaiting(std::size_t n) const { gate().awaitWaiting(n); }

}  // namespace detail

}  // namespace password
