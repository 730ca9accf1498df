#pragma once
// The one place of the JSON rules: compact output with members in declared order, map keys
// sorted, <, > and & (and U+2028/U+2029) escaped, invalid UTF-8 replaced by U+FFFD; decoding
// matches member names exact first, then without regard to letter case, ignores unknown members
// and refuses wrong types.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "orm/base/error.h"
#include "orm/base/time.h"

namespace orm {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// Serialises with the rules above.
std::string jsonDump(const ojson& j);
// Appends s as a JSON string with the same rules: for answers written without building a tree.
void jsonAppendString(std::string& out, std::string_view s);
// The deepest nesting of arrays and objects that text from outside the process may have (request
// bodies, tokens): nothing the service reads is more than a few levels deep, and a deeper value
// would cost far more memory than the bytes that carry it.
inline constexpr std::size_t kJsonMaxDepth = 64;
// The most values (arrays, objects and scalars, the document itself among them) that such text may
// hold. The largest the service reads (a tenant with every country) has a few hundred; each value
// of the tree costs up to 160 bytes however few bytes of text carry it ("{}," is three), so the
// values of a 1 MiB body cost at most about one and a half times its bytes. Their strings cost
// their text besides, three bytes for each invalid one, which the bound does not cover.
inline constexpr std::size_t kJsonMaxValues = 10000;
// Parses text; invalid UTF-8 inside strings reads as U+FFFD. An array or object nested deeper than
// maxDepth, or a value beyond the first maxValues, is refused as the parser reaches it, before it
// is built.
Result<json> jsonParse(std::string_view text, std::size_t maxDepth = SIZE_MAX,
                       std::size_t maxValues = SIZE_MAX);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string validUTF8(std::string_view s);

// Finds a member: exact name first, then the first whose name equals without regard to case.
const json* jsonMember(const json& obj, std::string_view name);

std::string_view jsonTypeName(const json& j);
Error jsonTypeError(const json& j, std::string_view goType);

namespace detail {
inline thread_local bool jsonTimesUTC = false;
inline thread_local bool jsonTimesStored = false;
}  // namespace detail
// What encoding a time throws when its text would not parse again.
struct JsonTimeRange : std::out_of_range {
  JsonTimeRange() : std::out_of_range(ErrTimeRange.text()) {}
};
// While one lives on this thread, encoded times must be storable (years 0001-9999), as in a
// JSON column; others throw JsonTimeRange.
class JsonTimesStored {
 public:
  JsonTimesStored() : prev_(detail::jsonTimesStored) { detail::jsonTimesStored = true; }
  ~JsonTimesStored() { detail::jsonTimesStored = prev_; }
  JsonTimesStored(const JsonTimesStored&) = delete;
  JsonTimesStored& operator=(const JsonTimesStored&) = delete;

 private:
  bool prev_;
};
// While one lives on this thread, times are encoded in UTC (stored payloads and snapshots).
class JsonTimesInUTC {
 public:
  JsonTimesInUTC() : prev_(detail::jsonTimesUTC) { detail::jsonTimesUTC = true; }
  ~JsonTimesInUTC() { detail::jsonTimesUTC = prev_; }
  JsonTimesInUTC(const JsonTimesInUTC&) = delete;
  JsonTimesInUTC& operator=(const JsonTimesInUTC&) = delete;

 private:
  bool prev_;
};

}  // namespace orm
