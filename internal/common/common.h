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

// n bytes from the system's secure random source as unpadded base64url; a failing source ends
// the process (orm::secureRandom).
std::string RandomSecret(std::size_t n);

// A decimal 64-bit integer with an optional "+" or "-" sign and nothing else (no blanks, no
// second sign); nothing when the text is not one or does not fit.
std::optional<int64_t> ParseInt(std::string_view s);

}  // namespace common
