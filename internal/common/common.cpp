/*
 * Turns secure random bytes into text, and reads signed decimal text strictly by splitting off the
 * sign and parsing the digits as an unsigned magnitude.
 */
#include "internal/common/common.h"

#include <charconv>
#include <limits>
#include <stdexcept>
#include <vector>

#include "orm/base/random.h"

namespace common {

std::string RandomSecret(std::size_t n) {
  std::string buf(n, '\0');
  orm::secureRandom(buf.data(), n);
  return orm::base64URLEncode(buf);
}

std::optional<int64_t> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // from_chars would take a second sign; the digits alone go to it.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  // The negative side reaches one further: 9223372036854775808 passes only with a minus, and 0 - v
  // then wraps to the bit pattern of INT64_MIN.
  if (v > kMax + (negative ? 1 : 0)) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace common
