/*
 * Answers which permissions a user holds by looking up each role name with RolePermissions. A role
 * without an entry gives null there and is skipped, so it grants nothing and raises no error.
 */
#include <algorithm>
#include <unordered_set>

#include "internal/domain/records.h"
#include "internal/domain/roles.h"

namespace domain {

bool User::HasPermission(std::string_view code) const {
  for (const auto& role : Roles) {
    const auto* perms = RolePermissions(role);
    if (perms && std::find(perms->begin(), perms->end(), code) != perms->end()) return true;
  }
  return false;
}

std::vector<std::string> User::PermissionCodes() const {
  std::vector<std::string> out;
  // The views refer to the role's own strings and not to those in out, which can move when out
  // grows.
  std::unordered_set<std::string_view> seen;
  for (const auto& role : Roles) {
    const auto* perms = RolePermissions(role);
    if (!perms) continue;
    for (const auto& code : *perms)
      if (seen.insert(code).second) out.push_back(code);
  }
  return out;
}

std::vector<std::string> User::RoleNames() const { return Roles; }

std::string User::FullName() const {
  if (!FirstName.empty() && !LastName.empty()) return FirstName + " " + LastName;
  return FirstName.empty() ? LastName : FirstName;
}

bool APIKey::IsReadOnly() const { return Scope == "read"; }

}  // namespace domain
