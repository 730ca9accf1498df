#pragma once
// The defaults and checks of the configuration, used when loading.

#include "internal/common/common.h"
#include "internal/config/config.h"

namespace config::detail {

// The defaults with two fresh secrets.
Config generateDefault();

// The checks of the whole record, in order; the first failure is the result.
orm::Status validate(const Config& c);

}  // namespace config::detail
