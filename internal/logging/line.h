#pragma once
// Text forms of a log line, shared by the logger and the plain logging facility.

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "internal/common/textutil.h"
#include "internal/logging/logging.h"

namespace logging::detail {

// Local time in RFC 3339 with exactly three fraction digits and a numeric offset
// ("2026-09-10T12:26:37.120+02:00").
std::string localTimeText(std::chrono::system_clock::time_point tp);
// Local date and time as "2026/09/10 12:26:37", the prefix of plain lines before set-up.
std::string plainTimeText(std::chrono::system_clock::time_point tp);

// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view levelName(Level l);

// Appends the value bare, or in double quotes with backslash escapes when it is empty or holds
// a blank, "=", a double quote or a character that is not printable.
void appendValue(std::string& out, std::string_view text);

// The most bytes of one text attribute that a line shows; what a client sends can be far longer.
inline constexpr size_t kMaxValueBytes = common::kMaxTextBytes;

// text cut to kMaxValueBytes (never inside a UTF-8 sequence) with "…(+N bytes)" in place of the
// N bytes left out; shorter text unchanged.
inline std::string_view boundedValue(std::string_view text, std::string& buffer) {
  return common::BoundedText(text, buffer, kMaxValueBytes);
}

// One whole line, line end included.
std::string formatRecord(std::chrono::system_clock::time_point tp, Level l, std::string_view msg,
                         std::span<const Attr> attrs);

}  // namespace logging::detail
