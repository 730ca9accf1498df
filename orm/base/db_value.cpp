/*
 * Names a Value's type by variant index, so kNames must keep the alternatives' order.
 */
#include "orm/base/db_value.h"

namespace orm {

std::string_view typeName(const Value& v) {
  static constexpr std::string_view kNames[] = {"<nil>",  "int64",   "float64",
                                                "string", "[]uint8", "bool"};
  return kNames[v.index()];
}

}  // namespace orm
