/*
 * Checks the role table, the permission questions a User answers from it, and two small helpers on
 * User and APIKey. The users here carry role names only, so each expected permission comes from
 * the table. Unknown, misspelt or repeated names are mixed in to pin down that they add nothing
 * and cause no failure.
 */
#include <gtest/gtest.h>

#include "internal/domain/domain.h"
#include "orm/model/json.h"

namespace domain {
namespace {

User withRoles(std::vector<std::string> roles) {
  User u;
  u.Roles = std::move(roles);
  return u;
}

TEST(Roles, TableAsTheRoleListAnswersIt) {
  // Compares the whole text, so the order of roles and codes and the wording of the descriptions
  // are fixed too. The empty list of system must appear as [], not null.
  EXPECT_EQ(orm::marshal(Roles()),
            R"([{"name":"admin","description":"Voller Zugriff auf alle Funktionen",)"
            R"("permissions":["users:read","users:write","roles:read","roles:write",)"
            R"("apikeys:manage","tenants:read","tenants:write","routes:read","routes:write",)"
            R"("submissions:read","quarantine:manage","blocklist:manage"]},)"
            R"({"name":"viewer","description":"Lesender Zugriff auf Mandanten, Submissions und )"
            R"(Dashboard","permissions":["tenants:read","routes:read","submissions:read"]},)"
            R"({"name":"system","description":"Interne Prozesse ohne User-Kontext",)"
            R"("permissions":[]}])");
}

TEST(Roles, LookupIsExact) {
  ASSERT_NE(RolePermissions("viewer"), nullptr);
  EXPECT_EQ(RolePermissions("viewer")->size(), 3u);
  // The pointer is asserted before it is used: system is a known role with an empty list, while an
  // unknown name gives nullptr.
  ASSERT_NE(RolePermissions("system"), nullptr);
  EXPECT_TRUE(RolePermissions("system")->empty());
  EXPECT_EQ(RolePermissions("Admin"), nullptr);
  EXPECT_EQ(RolePermissions(""), nullptr);
  EXPECT_TRUE(ValidRole("system"));
  EXPECT_FALSE(ValidRole("admin "));
}

TEST(UserPermissions, HasPermission) {
  struct Case {
    std::vector<std::string> roles;
    std::string code;
    bool want;
  };
  // One matching role is enough, wherever it stands, and unknown names are passed over. Codes are
  // compared whole, so "tenants" is refused even to admin, who holds "tenants:read".
  const std::vector<Case> cases = {
      {{"viewer", "ghost"}, "tenants:read", true},
      {{"viewer", "ghost"}, "users:read", false},
      {{"ghost", "admin"}, "blocklist:manage", true},
      {{"ADMIN"}, "users:read", false},
      {{"system"}, "tenants:read", false},
      {{}, "tenants:read", false},
      {{"admin"}, "tenants", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.roles) + " " + c.code);
    EXPECT_EQ(withRoles(c.roles).HasPermission(c.code), c.want);
  }
}

TEST(UserPermissions, CodesInOrderOfFirstAppearance) {
  // Viewer brings its three codes, ghost none, admin the nine of its twelve not yet present, and
  // the second viewer nothing: twelve codes in all.
  EXPECT_EQ(withRoles({"viewer", "ghost", "admin", "viewer"}).PermissionCodes(),
            (std::vector<std::string>{"tenants:read", "routes:read", "submissions:read",
                                      "users:read", "users:write", "roles:read", "roles:write",
                                      "apikeys:manage", "tenants:write", "routes:write",
                                      "quarantine:manage", "blocklist:manage"}));
}

TEST(UserPermissions, NullRolesGiveEmptyLists) {
  User u;
  ASSERT_TRUE(orm::unmarshal(R"({"username":"anna","roles":null})", u));
  EXPECT_EQ(orm::marshal(u.RoleNames()), "[]");
  EXPECT_EQ(orm::marshal(u.PermissionCodes()), "[]");
  EXPECT_EQ(orm::marshal(withRoles({"ghost"}).PermissionCodes()), "[]");
  // RoleNames returns the stored names unfiltered, so ghost stays in although it grants nothing.
  EXPECT_EQ(withRoles({"admin", "ghost"}).RoleNames(),
            (std::vector<std::string>{"admin", "ghost"}));
}

TEST(UserNames, FullName) {
  struct Case {
    std::string first, last, want;
  };
  // The blank appears only between two non-empty names, so a single name has none at either end.
  for (const auto& c : std::vector<Case>{{"Anna", "Berg", "Anna Berg"},
                                         {"Anna", "", "Anna"},
                                         {"", "Berg", "Berg"},
                                         {"", "", ""}}) {
    User u;
    u.FirstName = c.first;
    u.LastName = c.last;
    EXPECT_EQ(u.FullName(), c.want);
  }
}

TEST(APIKeys, OnlyReadIsReadOnly) {
  // Only the exact text "read" counts; another case, a trailing blank or an empty scope is not
  // read-only.
  for (const auto& [scope, want] : std::vector<std::pair<std::string, bool>>{
           {"read", true}, {"readwrite", false}, {"READ", false}, {"", false}, {"read ", false}}) {
    APIKey k;
    k.Scope = scope;
    EXPECT_EQ(k.IsReadOnly(), want) << scope;
  }
}

}  // namespace
}  // namespace domain
