/*
 * Turns a C++ type into its text through one template that picks a branch at compile time. Scalars
 * and the named library types match exactly, a record type supplies its own qualified name, and
 * maps, optionals and vectors add a prefix and recurse into their element type. A type that no
 * branch covers fails to compile.
 */
#pragma once
// Fixed text forms of member types, Go-style ("string", "int64", "*orm.ID", "[]string",
// "map[string]string"). Used in checksums, JSON type errors and "%T"-style texts.

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace orm {

// Declarations are enough here, because the types are only compared and never used by value.
struct ID;
class Time;

// Order matters: std::string and maps also have a value_type, so they must be matched before the
// optional and vector branches. The key type of a map is not looked at; the text says string
// regardless. For example, std::optional<std::vector<ID>> becomes "*[]orm.ID".
template <class T>
std::string typeText() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, int8_t>)
    return "int8";
  else if constexpr (std::is_same_v<T, int16_t>)
    return "int16";
  else if constexpr (std::is_same_v<T, int32_t>)
    return "int32";
  else if constexpr (std::is_same_v<T, int64_t>)
    return "int64";
  else if constexpr (std::is_same_v<T, long long>)
    return "int64";
  else if constexpr (std::is_same_v<T, uint8_t>)
    return "uint8";
  else if constexpr (std::is_same_v<T, uint16_t>)
    return "uint16";
  else if constexpr (std::is_same_v<T, uint32_t>)
    return "uint32";
  else if constexpr (std::is_same_v<T, uint64_t>)
    return "uint64";
  else if constexpr (std::is_same_v<T, unsigned long long>)
    return "uint64";
  else if constexpr (std::is_same_v<T, float>)
    return "float32";
  else if constexpr (std::is_same_v<T, double>)
    return "float64";
  else if constexpr (std::is_same_v<T, ID>)
    return "orm.ID";
  else if constexpr (std::is_same_v<T, Time>)
    return "time.Time";
  else if constexpr (std::is_same_v<T, nlohmann::json>)
    return "json.RawMessage";
  else if constexpr (requires { T::ormRecord(); })
    return T::ormRecord().qualified;
  else if constexpr (requires {
                       typename T::value_type;
                       typename T::mapped_type;
                     })
    return "map[string]" + typeText<typename T::mapped_type>();
  else if constexpr (std::is_same_v<T, std::optional<typename T::value_type>>)
    return "*" + typeText<typename T::value_type>();
  else if constexpr (std::is_same_v<T, std::vector<typename T::value_type>>)
    return "[]" + typeText<typename T::value_type>();
  else
    static_assert(sizeof(T) == 0, "no type text");
}

}  // namespace orm
