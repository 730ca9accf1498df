#pragma once
// Stored events carry their type as a number. Full type names are
// "<prefix>.<event>.v<version>"; tsrn_event_types numbers them, and the dictionary built from it
// at migration maps both ways.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orm/base/context.h"
#include "orm/base/error.h"
#include "orm/model/registry.h"

namespace orm {

class DB;

inline const Error ErrMigrateFirst{"orm: Migrate muss vor Event-Operationen laufen"};

std::string fullTypeName(std::string_view prefix, std::string_view event, int version);

struct ParsedType {
  std::string name;  // the short event name
  int64_t version = 0;
};
// Splits a full type name under `prefix` at its last ".v"; nothing when it does not fit.
std::optional<ParsedType> parseType(std::string_view prefix, std::string_view full);

// type_id <-> full type name. Immutable once installed; a new migration installs a new one.
class TypeDict {
 public:
  std::optional<int64_t> idOf(std::string_view name) const;
  // The full type name, or nullptr; valid as long as the dictionary.
  const std::string* typeOf(int64_t id) const;
  // Every full type name, in type_id order.
  std::vector<std::string> names() const;
  void add(int64_t id, std::string name);

 private:
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  std::unordered_map<int64_t, std::string> byID_;
  std::unordered_map<std::string, int64_t, Hash, std::equal_to<>> byName_;
};

// The installed dictionary, or ErrMigrateFirst before Migrate has built one.
Result<std::shared_ptr<const TypeDict>> typeDict(const DB& db);

// Loads tsrn_event_types, numbers the declared names it lacks (highest + 1 onwards, in
// registration and declaration order), sets every event-sourced model's prefix and installs the
// dictionary.
Status bootstrapEventTypes(DB& db, const Context& ctx);

}  // namespace orm
