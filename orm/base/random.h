#pragma once
#include <cstddef>
#include <cstdint>

#include "orm/base/error.h"

namespace orm {

// Fills buf from the system's secure random source.
Status randomBytes(void* buf, std::size_t n);

// Fills buf from the secure random source, or ends the process: with a message on standard
// error, so that no ID, secret, key or nonce is ever made from anything weaker. Not an
// exception: a request boundary would turn it into one failed request and go on.
void secureRandom(void* buf, std::size_t n);

namespace detail {
// Where secureRandom draws its bytes; tests replace it to make the source fail.
using RandomSource = Status (*)(void* buf, std::size_t n);
inline RandomSource randomSource = &randomBytes;
}  // namespace detail

}  // namespace orm
