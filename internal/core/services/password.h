#pragma once
// Argon2id password hashes in the PHC string form. Every run costs 64 MiB, so the number of runs
// in flight is bounded for the whole process; further hashes and checks wait their turn.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/common/common.h"

namespace services {

// The encoded Argon2id text of password: m=65536 (KiB), t=1, p=4, 16-byte random salt, 32-byte
// key. A failing secure random source is fatal (it throws).
orm::Result<std::string> HashPassword(std::string_view password);

// Whether password matches the encoded hash; the parameters are read from the encoded text, so
// hashes made with other parameters verify too. A malformed or incompatible hash is an error.
// Waiting for a free run ends with the context's error when ctx ends first.
orm::Result<bool> CheckPassword(const orm::Context& ctx, std::string_view password,
                                   std::string_view encoded);

// How many Argon2id runs may be in flight at once: the number of cores.
std::size_t PasswordRunLimit();

namespace detail {

// Tests only: takes every run slot until destroyed, so hashes and checks queue up behind it.
class HoldPasswordRuns {
 public:
  HoldPasswordRuns();
  ~HoldPasswordRuns();
  HoldPasswordRuns(const HoldPasswordRuns&) = delete;
  HoldPasswordRuns& operator=(const HoldPasswordRuns&) = delete;

  // Blocks until at least n callers wait for a slot.
  void awaitWaiting(std::size_t n) const;
};

}  // namespace detail

}  // namespace services
