#pragma once
// Argon2id password hashes in the PHC string form. Every run costs 64 MiB, so the number of runs
// in flight is bounded for the whole process; further hashes and checks wait their turn.

#include <cstddef>
#include <string>
#include <string_view>

#include "orm/base/context.h"
#include "orm/base/error.h"

namespace password {

// The encoded Argon2id text of password: m=65536 (KiB), t=1, p=4, 16-byte random salt, 32-byte
// key. A failing secure random source ends the process, as it does for every secret drawn.
orm::Result<std::string> Hash(std::string_view password);

// Whether password matches the encoded hash; the parameters are read from the encoded text, so
// hashes made with other parameters verify too. A malformed or incompatible hash is an error.
// Waiting for a free run ends with the context's error when ctx ends first.
orm::Result<bool> Check(const orm::Context& ctx, std::string_view password,
                        std::string_view encoded);

// How many Argon2id runs may be in flight at once: the number of cores.
std::size_t RunLimit();

namespace detail {

// Tests only: takes every run slot until destroyed, so hashes and checks queue up behind it.
class HoldRuns {
 public:
  HoldRuns();
  ~HoldRuns();
  HoldRuns(const HoldRuns&) = delete;
  HoldRuns& operator=(const HoldRuns&) = delete;

  // Blocks until at least n callers wait for a slot.
  void awaitWaiting(std::size_t n) const;
};

}  // namespace detail

}  // namespace password
