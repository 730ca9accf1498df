#pragma once
// The service's shared helpers. Errors, context, time, JSON and base64 live in the persistence
// library's base layer (which needs them itself); the service spells them orm:: like the library.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orm/base/base64.h"
#include "orm/base/context.h"
#include "orm/base/error.h"
#include "orm/base/json.h"
#include "orm/base/random.h"
#include "orm/base/text.h"
#include "orm/base/time.h"

namespace common {

// n bytes from the system's secure random source as unpadded base64url. A failing random
// source is fatal: the process stops at once with a message on standard error, so no secret,
// key or nonce is ever made from anything weaker and no caller can carry on past it.
std::string RandomSecret(std::size_t n);

namespace detail {
// Where RandomSecret draws its bytes; tests replace it to make the source fail.
using RandomSource = orm::Status (*)(void* buf, std::size_t n);
inline RandomSource randomSource = &orm::randomBytes;
}  // namespace detail
// A decimal 64-bit integer with an optional "+" or "-" sign and nothing else (no blanks, no
// second sign); nothing when the text is not one or does not fit.
std::optional<int64_t> ParseInt(std::string_view s);

}  // namespace common
