#pragma once
// ID: 16 bytes in the version-7 layout (48-bit Unix milliseconds, then random), stored as text.

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "orm/base/db_value.h"
#include "orm/base/error.h"

namespace orm {

struct ID {
  std::array<std::uint8_t, 16> bytes{};

  bool IsZero() const;
  std::string String() const;
  // NULL for the zero ID, else the text form.
  orm::Value Value() const;
  // NULL gives the zero ID; text or bytes go through ParseID.
  Status Scan(const orm::Value& v);

  friend bool operator==(const ID&, const ID&) = default;
  friend auto operator<=>(const ID&, const ID&) = default;
};

ID NewID();
// The same layout at a given time, for tests and benchmarks.
ID newIDAt(int64_t unixMillis);
Result<ID> ParseID(std::string_view text);

}  // namespace orm

template <>
struct std::hash<orm::ID> {
  size_t operator()(const orm::ID& id) const noexcept {
    size_t h;
    std::memcpy(&h, id.bytes.data() + 8, sizeof h);
    return h;
  }
};

template <>
struct fmt::formatter<orm::ID> : fmt::formatter<std::string_view> {
  auto format(const orm::ID& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.String(), ctx);
  }
};
