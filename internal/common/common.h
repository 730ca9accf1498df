#pragma once
// The service's shared helpers. Errors, context, time, JSON and base64 live in the persistence
// library (which needs them itself); this header gives the service one place to reach them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orm/base64.h"
#include "orm/context.h"
#include "orm/error.h"
#include "orm/json.h"
#include "orm/random.h"
#include "orm/text.h"
#include "orm/time.h"

namespace common {

using orm::Context;
using orm::Duration;
using orm::Error;
using orm::fail;
using orm::failf;
using orm::is;
using orm::Result;
using orm::Status;
using orm::Time;
using orm::wrap;
using orm::wrapf;

using orm::base64Decode;
using orm::base64Encode;
using orm::base64URLDecode;
using orm::base64URLEncode;
using orm::durationOf;
using orm::formatDuration;
using orm::parseDuration;
using orm::parseTime;
using orm::quote;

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
