#pragma once
// The service's shared helpers. Errors, context, time, JSON and base64 live in the persistence
// library (which needs them itself); this header gives the service one place to reach them.

#include <cstddef>
#include <string>

#include "orm/base/base64.h"
#include "orm/base/context.h"
#include "orm/base/error.h"
#include "orm/base/text.h"
#include "orm/base/time.h"
#include "orm/model/json.h"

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
using orm::formatDuration;
using orm::parseDuration;
using orm::parseTime;
using orm::quote;

// n bytes from the system's secure random source as unpadded base64url. A failing random
// source is fatal: it throws.
std::string RandomSecret(std::size_t n);

}  // namespace common
