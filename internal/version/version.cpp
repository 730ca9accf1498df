/*
 * Defines the three build values from macros that the build supplies, and joins two for display.
 */
#include "internal/version/version.h"

#include <fmt/format.h>

namespace version {

const std::string_view Version = PELORIN_VERSION_TEXT;
const std::string_view Build = PELORIN_BUILD_NUMBER;
const std::string_view BuildTime = PELORIN_BUILD_TIME;

std::string String() { return fmt::format("{} (Build {})", Version, Build); }

}  // namespace version
