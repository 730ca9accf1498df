#pragma once
// The build values, fixed when the program is built and never changed at run time.

#include <string>
#include <string_view>

namespace version {

extern const std::string_view Version;    // version text, e.g. "0.10.0"
extern const std::string_view Build;      // build number, e.g. "85"
extern const std::string_view BuildTime;  // RFC 3339 in UTC, e.g. "2026-09-10T10:26:37Z"

// "<version> (Build <build>)".
std::string String();

}  // namespace version
