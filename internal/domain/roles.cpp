/*
 * Holds the fixed role table and looks roles up in it by a linear, case-sensitive comparison of
 * names.
 */
#include "internal/domain/roles.h"

namespace domain {

namespace {

std::vector<std::string> codes(std::initializer_list<std::string_view> list) {
  return {list.begin(), list.end()};
}

}  // namespace

// Built on the first call and kept until the program ends, so pointers from RolePermissions stay
// valid.
const std::vector<RoleDef>& Roles() {
  static const std::vector<RoleDef> table = {
      {"admin", "Voller Zugriff auf alle Funktionen",
       codes({PermUsersRead, PermUsersWrite, PermRolesRead, PermRolesWrite, PermAPIKeysManage,
              PermTenantsRead, PermTenantsWrite, PermRoutesRead, PermRoutesWrite,
              PermSubmissionsRead, PermQuarantineManage, PermBlocklistManage})},
      {"viewer", "Lesender Zugriff auf Mandanten, Submissions und Dashboard",
       codes({PermTenantsRead, PermRoutesRead, PermSubmissionsRead})},
      {"system", "Interne Prozesse ohne User-Kontext", {}},
  };
  return table;
}

// A role without permissions, such as system, gives a pointer to an empty list, not nullptr;
// ValidRole depends on that difference.
const std::vector<std::string>* RolePermissions(std::string_view name) {
  for (const auto& r : Roles())
    if (r.Name == name) return &r.Permissions;
  return nullptr;
}

bool ValidRole(std::string_view name) { return RolePermissions(name) != nullptr; }

}  // namespace domain
