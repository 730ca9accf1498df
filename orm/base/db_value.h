#pragma once
// The values that cross the database boundary: NULL, 64-bit integer, 64-bit float, text, bytes
// and (from drivers with a native boolean) bool.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orm {

using Bytes = std::vector<std::uint8_t>;
struct Null {
  friend bool operator==(Null, Null) { return true; }
};
using Value = std::variant<Null, int64_t, double, std::string, Bytes, bool>;
using Args = std::vector<Value>;

inline bool isNull(const Value& v) { return std::holds_alternative<Null>(v); }

// The fixed type name of a value as error texts show it (%T).
std::string_view typeName(const Value& v);

inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string toString(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace orm
