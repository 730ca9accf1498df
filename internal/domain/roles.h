#pragma once
// The static role table: the only source of permissions (users store role names only).

#include <string>
#include <string_view>
#include <vector>

#include "orm/model/record.h"

namespace domain {

// The complete vocabulary of permission codes.
inline constexpr std::string_view PermUsersRead = "users:read";
inline constexpr std::string_view PermUsersWrite = "users:write";
inline constexpr std::string_view PermRolesRead = "roles:read";
inline constexpr std::string_view PermRolesWrite = "roles:write";
inline constexpr std::string_view PermAPIKeysManage = "apikeys:manage";
inline constexpr std::string_view PermTenantsRead = "tenants:read";
inline constexpr std::string_view PermTenantsWrite = "tenants:write";
inline constexpr std::string_view PermRoutesRead = "routes:read";
inline constexpr std::string_view PermRoutesWrite = "routes:write";
inline constexpr std::string_view PermSubmissionsRead = "submissions:read";
inline constexpr std::string_view PermQuarantineManage = "quarantine:manage";
inline constexpr std::string_view PermBlocklistManage = "blocklist:manage";

struct RoleDef {
  std::string Name;
  std::string Description;
  std::vector<std::string> Permissions;
  ORM_FIELDS(RoleDef, ORM_FJ(Name, "", "name"), ORM_FJ(Description, "", "description"),
             ORM_FJ(Permissions, "", "permissions"))
};

// The three roles in their fixed order: admin, viewer, system.
const std::vector<RoleDef>& Roles();

// The permission codes of the role with exactly this name, or nullptr when there is none.
const std::vector<std::string>* RolePermissions(std::string_view name);

bool ValidRole(std::string_view name);

}  // namespace domain
