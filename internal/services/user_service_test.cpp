/*
 * Tests the account rules against a real database: which names are accepted and in what form,
 * which rule answers first, and which users are protected. Tables of cases drive the refusals,
 * each paired with the error it must match. Accepted users are read back with stored(), and counts
 * or a second read after the refusals show that those wrote nothing.
 */
#include "internal/services/user_service.h"

#include <gtest/gtest.h>

#include "internal/password/password.h"
#include "internal/services/account_testing.h"
#include "internal/storage/repositories/errors.h"

namespace services {
namespace {

// Builds a new service on each call, so state passes between calls through the database alone.
class UserServiceTest : public testsupport::AccountServiceTest {
 protected:
  UserService service() { return UserService(users()); }
};

TEST_P(UserServiceTest, CreateUserNames) {
  // The stored form also acts as the verdict, which works because no accepted name is empty.
  struct Case {
    std::string given, stored;  // stored empty: refused with ErrInvalidUsername
  };
  // Trimming comes before the length rule: "  ab  " has six characters but is refused as two. It
  // also removes the no-break space after "BOB-2". The runs of 32 and 33 letters sit on either
  // side of the upper limit.
  const Case cases[] = {
      {"  Alice_1 ", "alice_1"},
      {"\tBOB-2\u00a0\n", "bob-2"},
      {"abc", "abc"},
      {std::string(32, 'z'), std::string(32, 'z')},
      {"ab", ""},
      {"  ab  ", ""},
      {"jörg", ""},
      {"a.b", ""},
      {"a b", ""},
      {"anna@example", ""},
      {std::string(33, 'y'), ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = service().CreateUser(bg(), c.given, "mail@example.org", "password-123", "First",
                                    "Last", {"viewer"});
    if (c.stored.empty()) {
      ASSERT_FALSE(got) << c.given;
      EXPECT_TRUE(orm::is(got.error(), ErrInvalidUsername)) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got) << c.given << ": " << got.error().text();
    const domain::User u = stored(got->ID);
    EXPECT_EQ(u.Username, c.stored);
    EXPECT_EQ(u.Email, "mail@example.org");
    EXPECT_EQ(u.FirstName, "First");
    EXPECT_EQ(u.LastName, "Last");
    EXPECT_TRUE(u.Active);
    EXPECT_FALSE(u.IsSystem);
    EXPECT_EQ(u.Roles, std::vector<std::string>{"viewer"});
    // The hash is checked against the password instead of being compared with a fixed value.
    auto match = password::Check(bg(), "password-123", u.PasswordHash);
    ASSERT_TRUE(match) << match.error().text();
    EXPECT_TRUE(*match);
  }
  auto all = service().ListUsers(bg());
  ASSERT_TRUE(all);
  // Four of the names above are valid, so the refused ones left no rows.
  EXPECT_EQ(all->size(), 4u);
}

TEST_P(UserServiceTest, CreateUserRulesInOrder) {
  // Takes the name that the cases below collide with.
  addUser({.name = "anna"});
  struct Case {
    std::string name, password;
    std::vector<std::string> roles;
    const orm::Error* err;
    std::string text;  // the full error text when it matters
  };
  // Most rows break more than one rule and expect the error of the earliest. "ANNA" collides with
  // "anna" because names are lower-cased before the lookup, and "bad name" wins over both its
  // short password and its unknown role.
  const Case cases[] = {
      // The password rule comes before the taken name.
      {"anna", "123456789", {}, &ErrPasswordTooShort, ""},
      {"ANNA", "password-123", {}, &ErrUsernameTaken, ""},
      {"anna", "password-123", {"Admin"}, &ErrUsernameTaken, ""},
      {"ben", "password-123", {"admin", "Admin"}, &ErrUnknownRole, "unbekannte Rolle: Admin"},
      {"ben", "password-123", {"viewer", "root", "x"}, &ErrUnknownRole, "unbekannte Rolle: root"},
      {"bad name", "short", {"Admin"}, &ErrInvalidUsername, ""},
  };
  for (const auto& c : cases) {
    auto got = service().CreateUser(bg(), c.name, "", c.password, "", "", c.roles);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(orm::is(got.error(), *c.err)) << c.name << ": " << got.error().text();
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().text(), c.text);
    }
  }
  EXPECT_EQ(*users().Count(bg()), 1) << "a refused user leaves nothing behind";

  // Passwords count bytes and are not trimmed.
  for (const auto& [name, password] :
       {std::pair{"cara", "äääää"}, std::pair{"dora", "  12345678"}}) {
    // Both passwords are exactly 10 bytes: five umlauts of two bytes each in UTF-8, and eight
    // digits after two spaces. Counting characters or trimming would refuse them.
    auto got = service().CreateUser(bg(), name, "", password, "", "", {});
    ASSERT_TRUE(got) << name << ": " << got.error().text();
    EXPECT_TRUE(got->Roles.empty());
    EXPECT_TRUE(*password::Check(bg(), password, stored(got->ID).PasswordHash));
  }
  // Roles keep the order in which they were given. The role "system" can be assigned like the
  // others; it does not set the system flag, which CreateUser leaves false.
  auto roles =
      service().CreateUser(bg(), "eve", "", "password-123", "", "", {"admin", "viewer", "system"});
  ASSERT_TRUE(roles) << roles.error().text();
  EXPECT_EQ(stored(roles->ID).Roles, (std::vector<std::string>{"admin", "viewer", "system"}));
}

TEST_P(UserServiceTest, UpdateUserRoles) {
  // Named "admin" but without the system flag, so its roles may be changed even though it cannot
  // be deleted.
  const domain::User admin = addUser({.name = "admin"});
  const domain::User system = addUser({.name = "system", .system = true, .roles = {"system"}});

  auto changed = service().UpdateUserRoles(bg(), admin.ID, {"viewer"});
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(changed->Roles, std::vector<std::string>{"viewer"});
  EXPECT_EQ(stored(admin.ID).Roles, std::vector<std::string>{"viewer"});

  struct Case {
    std::string name;
    orm::ID id;
    std::vector<std::string> roles;
    const orm::Error* err;
  };
  // Role names are case-sensitive: "Viewer" is unknown although "viewer" is valid.
  const Case cases[] = {
      {"system user", system.ID, {"admin"}, &ErrSystemUser},
      {"unknown role", admin.ID, {"viewer", "Viewer"}, &ErrUnknownRole},
      {"no such user", orm::NewID(), {"admin"}, &repositories::ErrNotFound},
  };
  for (const auto& c : cases) {
    auto got = service().UpdateUserRoles(bg(), c.id, c.roles);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(orm::is(got.error(), *c.err)) << c.name << ": " << got.error().text();
  }
  // Still the list from the one successful change, so the refused calls altered nothing.
  EXPECT_EQ(stored(admin.ID).Roles, std::vector<std::string>{"viewer"});
  EXPECT_EQ(stored(system.ID).Roles, std::vector<std::string>{"system"});
}

TEST_P(UserServiceTest, DeleteUser) {
  const domain::User admin = addUser({.name = "admin"});
  const domain::User system = addUser({.name = "system", .system = true});
  const domain::User owner = addUser({.name = "owner"});
  const domain::User plain = addUser({.name = "plain"});
  // Revoking a key keeps its row, and that row still refers to the owner, so the deletion must
  // fail.
  domain::APIKey key{.Name = "k", .KeyHash = "h", .UserID = owner.ID, .Revoked = true};
  ASSERT_TRUE(keys().Create(bg(), key));

  struct Case {
    std::string name;
    orm::ID id;
    const orm::Error* err;
  };
  const Case cases[] = {
      {"admin", admin.ID, &ErrSystemUser},
      {"system", system.ID, &ErrSystemUser},
      {"owner of a revoked key", owner.ID, &orm::ErrStillReferenced},
      {"no such user", orm::NewID(), &repositories::ErrNotFound},
  };
  for (const auto& c : cases) {
    auto st = service().DeleteUser(bg(), c.id);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(orm::is(st.error(), *c.err)) << c.name << ": " << st.error().text();
  }
  ASSERT_TRUE(service().DeleteUser(bg(), plain.ID));
  auto gone = service().GetUser(bg(), plain.ID);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(orm::is(gone.error(), repositories::ErrNotFound));
  // Four users were added and only "plain" could be deleted.
  EXPECT_EQ(*users().Count(bg()), 3);
}

// Instantiates the suite; gtest runs no TEST_P body without that.
ORM_STORAGE_TESTS(UserServiceTest);

}  // namespace
}  // namespace services
