#pragma once
// The column value codec: a record field to the database value and back.

#include <optional>
#include <type_traits>

#include "orm/base/crypto.h"
#include "orm/base/db_value.h"
#include "orm/model/registry.h"

namespace orm {

// The database value of field f in record rec. keys serves encrypted fields.
Result<Value> encodeField(const KeyProvider* keys, const Field& f, const void* rec);
// Stores database value v into field f of record rec.
Status decodeField(const KeyProvider* keys, const Field& f, void* rec, const Value& v);

// The database value of a condition or set-update value: IDs as text (the zero ID included),
// times as stored text (the zero time as year 1), booleans as 1/0, the rest unchanged.
template <class T>
Value encodeQueryValue(const Field* /*unused*/, const T& v) {
  if constexpr (std::is_same_v<T, ID>)
    return v.String();
  else if constexpr (std::is_same_v<T, Time>)
    return v.storedText();
  else if constexpr (std::is_same_v<T, bool>)
    return int64_t{v ? 1 : 0};
  else if constexpr (std::is_integral_v<T>)
    return static_cast<int64_t>(v);
  else if constexpr (std::is_floating_point_v<T>)
    return static_cast<double>(v);
  else if constexpr (std::is_convertible_v<T, std::string_view>)
    return std::string(std::string_view(v));
  else if constexpr (std::is_same_v<T, Bytes>)
    return v;
  else if constexpr (std::is_same_v<T, Value>)
    return v;
  else if constexpr (detail::IsOptional<T>::value) {
    if (!v) return Null{};
    return encodeQueryValue(nullptr, *v);
  } else
    static_assert(sizeof(T) == 0, "no database form for this value");
}

// Whether v cannot be a query value: a time outside the years 0001-9999 (the zero time aside)
// has no stored text that compares as the time does.
template <class T>
bool badQueryValue(const T& v) {
  if constexpr (std::is_same_v<T, Time>)
    return !v.isZero() && !v.storable();
  else if constexpr (detail::IsOptional<T>::value)
    return v && badQueryValue(*v);
  else
    return false;
}

}  // namespace orm
