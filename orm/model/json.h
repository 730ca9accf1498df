/*
 * Converts C++ values to JSON and back, choosing the form at compile time from the static type.
 * toJson and fromJson call themselves for the contents of optionals, lists and maps, and pass
 * records to recordToJson and recordFromJson, which return here through each member's operations.
 * marshal and unmarshal add the step to and from text. Reading reports errors as a Status, while
 * writing can throw JsonTimeRange for a time that has no storable text.
 */
#pragma once
// Record JSON: values and records to and from JSON under the rules of orm/base/json.h.

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "orm/base/base64.h"
#include "orm/base/db_value.h"
#include "orm/base/error.h"
#include "orm/base/id.h"
#include "orm/base/json.h"
#include "orm/base/time.h"
#include "orm/base/typename.h"

namespace orm {

template <class T>
ojson toJson(const T& v);
template <class T>
Status fromJson(const json& j, T& out);

// Passed by reference only in this header, so the declaration is enough; json.cpp includes the
// definition.
struct RecordInfo;

// Satisfied by a type whose ormRecord() can be called without an object.
template <class T>
concept OrmRecord = requires {
  T::ormRecord();
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
// Matches maps with std::string keys only, since JSON object keys are strings; a map with another
// key type ends in the static_assert.
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

ojson recordToJson(const void* rec, const RecordInfo& info);
Status recordFromJson(const json& j, void* rec, const RecordInfo& info);
}  // namespace detail

template <class T>
ojson toJson(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v;
  } else if constexpr (std::is_integral_v<T>) {
    return v;
  } else if constexpr (std::is_floating_point_v<T>) {
    // A float is widened, so both floating-point types are written as double.
    return static_cast<double>(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, ID>) {
    return v.String();
  } else if constexpr (std::is_same_v<T, Time>) {
    // Stored text must parse again.
    if ((detail::jsonTimesUTC || detail::jsonTimesStored) && !v.isZero() && !v.storable())
      throw JsonTimeRange();
    // Without the UTC flag the time keeps the offset it carries.
    if (!detail::jsonTimesUTC) return v.rfc3339Nano();
    return v.utc().rfc3339Nano();
  } else if constexpr (std::is_same_v<T, Bytes>) {
    // Tested ahead of the list case, so bytes become one base64 string and not an array of
    // numbers.
    return base64Encode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  } else if constexpr (std::is_same_v<T, json> || std::is_same_v<T, ojson>) {
    return ojson(v);
  } else if constexpr (detail::IsOptional<T>::value) {
    // An absent value is written as null and not left out, so its key still appears in a record.
    if (!v) return nullptr;
    return toJson(*v);
  } else if constexpr (detail::IsVector<T>::value) {
    ojson a = ojson::array();
    for (const auto& e : v) a.push_back(toJson(e));
    return a;
  } else if constexpr (detail::IsMap<T>::value) {
    ojson o = ojson::object();
    for (const auto& [k, e] : v) o[k] = toJson(e);
    return o;
  } else if constexpr (OrmRecord<T>) {
    return detail::recordToJson(&v, T::ormRecord());
  } else {
    // The condition depends on T, so it fails only when the function is instantiated for an
    // unsupported type.
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// Reads j into out. Whether out survives an error depends on the type: scalars, optionals and
// lists are assigned after success, while maps and records may be partly filled.
template <class T>
Status fromJson(const json& j, T& out) {
  using orm::typeText;
  if constexpr (detail::IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    // Starts from a fresh value, so the contents of out are replaced and not merged: an optional
    // record with Name "a" that reads {} ends with an empty Name.
    typename T::value_type v{};
    if (auto st = fromJson(j, v); !st) return st;
    out = std::move(v);
    return {};
  } else {
    // Handled once for the types below, so null is not a type error for a number or string. Inside
    // a list it produces the zero element: [1,null] read as integers gives 1, 0.
    if (j.is_null()) {
      // Like Go: null leaves a value unchanged, empties a list or map.
      if constexpr (detail::IsVector<T>::value || detail::IsMap<T>::value) out.clear();
      return {};
    }
    // bool is an integral type too and must be tested first, or true would be refused as not being
    // a number.
    if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return fail(jsonTypeError(j, typeText<T>()));
      out = j.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      // nlohmann counts unsigned values as integers as well, hence the double test. Parsed text
      // gives a signed value for negative numbers, so -129 for an int8_t is stopped in this
      // branch.
      if (j.is_number_integer() && !j.is_number_unsigned()) {
        auto n = j.get<int64_t>();
        // Must precede the cast to uint64_t below, which would turn a negative number into a huge
        // positive one.
        if (std::is_unsigned_v<T> && n < 0) return fail(jsonTypeError(j, typeText<T>()));
        if constexpr (std::is_signed_v<T>)
          if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
            return fail(jsonTypeError(j, typeText<T>()));
        if constexpr (std::is_unsigned_v<T>)
          if (static_cast<uint64_t>(n) > std::numeric_limits<T>::max())
            return fail(jsonTypeError(j, typeText<T>()));
        out = static_cast<T>(n);
      } else if (j.is_number_unsigned()) {
        auto n = j.get<uint64_t>();
        // Compared as unsigned, so a value above the int64_t range cannot turn negative first. For
        // an int8_t, 200 exceeds 127 and is refused.
        if (n > static_cast<uint64_t>(std::numeric_limits<T>::max()))
          return fail(jsonTypeError(j, typeText<T>()));
        out = static_cast<T>(n);
      } else {
        // Numbers with a fraction or exponent end here: 1.0 is a floating-point value to the
        // parser and is not accepted as an integer.
        return fail(jsonTypeError(j, typeText<T>()));
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      // Integers are accepted too, so 3 reads as 3.0.
      if (!j.is_number()) return fail(jsonTypeError(j, typeText<T>()));
      out = j.get<double>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return fail(jsonTypeError(j, typeText<T>()));
      out = j.get<std::string>();
    } else if constexpr (std::is_same_v<T, ID>) {
      if (!j.is_string()) return fail(jsonTypeError(j, typeText<T>()));
      auto id = ParseID(j.get<std::string>());
      // The text had the right JSON type but not the right form, so the parser's own error is
      // passed on.
      if (!id) return fail(id.error());
      out = *id;
    } else if constexpr (std::is_same_v<T, Time>) {
      if (!j.is_string()) return fail(jsonTypeError(j, typeText<T>()));
      auto t = parseTime(j.get<std::string>());
      if (!t) return fail(t.error());
      out = *t;
    } else if constexpr (std::is_same_v<T, Bytes>) {
      if (!j.is_string()) return fail(jsonTypeError(j, typeText<T>()));
      auto b = base64Decode(j.get<std::string>());
      if (!b) return fail(b.error());
      out = toBytes(*b);
    } else if constexpr (std::is_same_v<T, json>) {
      // A JSON null does not get this far; it returned above and left out unchanged.
      out = j;
    } else if constexpr (detail::IsVector<T>::value) {
      if (!j.is_array()) return fail(jsonTypeError(j, typeText<T>()));
      // Collected aside and moved at the end, so a bad element leaves the old list in place.
      T v;
      v.reserve(j.size());
      for (const auto& e : j) {
        typename T::value_type x{};
        if (auto st = fromJson(e, x); !st) return st;
        v.push_back(std::move(x));
      }
      out = std::move(v);
    } else if constexpr (detail::IsMap<T>::value) {
      if (!j.is_object()) return fail(jsonTypeError(j, typeText<T>()));
      for (const auto& [k, e] : j.items()) {
        typename T::mapped_type x{};
        if (auto st = fromJson(e, x); !st) return st;
        // Written straight into out, so entries are merged: a map with a that reads {"b":"2"} then
        // holds both. An existing key gets the new value, and entries before a failing one stay.
        out[k] = std::move(x);
      }
    } else if constexpr (OrmRecord<T>) {
      // Checked here because recordFromJson looks up members by name and relies on getting an
      // object.
      if (!j.is_object()) return fail(jsonTypeError(j, typeText<T>()));
      return detail::recordFromJson(j, &out, T::ormRecord());
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form");
    }
    return {};
  }
}

// Encodes a value to JSON text with the rules above.
template <class T>
std::string marshal(const T& v) {
  // Times follow the flags that toJson consults, so the same value can give different text, or
  // throw JsonTimeRange, depending on them.
  return jsonDump(toJson(v));
}

// Decodes JSON text into out; text nested deeper than maxDepth, or with more than maxValues
// values, is refused (jsonParse).
template <class T>
Status unmarshal(std::string_view text, T& out, std::size_t maxDepth = SIZE_MAX,
                 std::size_t maxValues = SIZE_MAX) {
  auto j = jsonParse(text, maxDepth, maxValues);
  // Unparsable or refused text leaves out untouched; an error from fromJson may leave a record or
  // map partly changed.
  if (!j) return fail(j.error());
  return fromJson(*j, out);
}

}  // namespace orm
