/*
 * Tests the user repository against a real database: the exact lookup by name, counting, update
 * and delete with their refusals, the narrow write of the login time, and the order of FindAll.
 * Changes are checked by reading the user again, not by looking at the object that was passed in.
 */
#include "internal/storage/repositories/user_repository.h"

#include <gtest/gtest.h>

#include "internal/storage/repositories/repository_testing.h"
#include "orm/crud/repo_core.h"

namespace repositories {
namespace {

using testsupport::at;

class UserRepositoryTest : public testsupport::RepositoryTest {
 protected:
  // A new repository for each call, so the tests share only the database.
  UserRepository users() { return UserRepository(db()); }
};

TEST_P(UserRepositoryTest, FindByUsernameIsExact) {
  domain::User anna = user("Anna");
  auto got = users().FindByUsername(bg(), "Anna");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->ID, anna.ID);
  EXPECT_EQ(got->Roles, std::vector<std::string>{"admin"});

  // Same letters, other case: the lookup must miss on every storage the tests run on.
  auto other = users().FindByUsername(bg(), "anna");
  ASSERT_FALSE(other);
  EXPECT_TRUE(orm::is(other.error(), ErrNotFound));
}

TEST_P(UserRepositoryTest, CountUpdateDelete) {
  // The test starts without users, and an empty table counts as 0, not as an error.
  auto none = users().Count(bg());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  domain::User anna = user("anna"), ben = user("ben");
  EXPECT_EQ(*users().Count(bg()), 2);

  anna.Roles = {"viewer"};
  ASSERT_TRUE(users().Update(bg(), anna));
  EXPECT_EQ(users().FindByID(bg(), anna.ID)->Roles, std::vector<std::string>{"viewer"});

  // The owner of an API key stays; the refusal is Tessarin's, unchanged.
  domain::APIKey key{.Name = "k", .KeyHash = "h", .UserID = anna.ID, .Revoked = true};
  // The key is revoked and still blocks the delete: what matters is that its row refers to the
  // user, not whether it can be used.
  ASSERT_TRUE(APIKeyRepository(db()).Create(bg(), key));
  auto refused = users().Delete(bg(), anna.ID);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(orm::is(refused.error(), orm::ErrStillReferenced)) << refused.error().text();

  ASSERT_TRUE(users().Delete(bg(), ben.ID));
  EXPECT_EQ(*users().Count(bg()), 1);
  // The user was deleted just above, so neither call finds a row, and both must say so.
  for (const auto& st : {users().Delete(bg(), ben.ID), users().Update(bg(), ben)}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(orm::is(st.error(), ErrNotFound)) << st.error().text();
  }
  auto gone = users().FindByID(bg(), ben.ID);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(orm::is(gone.error(), ErrNotFound));
}

// Only the login time is written: other changes made since the caller read the user stay.
TEST_P(UserRepositoryTest, TouchLastLoginWritesOnlyTheLoginTime) {
  domain::User anna = user("anna");
  // From here on anna is the outdated copy, still with the admin role and active, as a caller
  // would hold it that read the user before the change.
  domain::User changed = anna;
  changed.Roles = {"viewer"};
  changed.Active = false;
  ASSERT_TRUE(users().Update(bg(), changed));

  // Passes only the ID and the time. If the whole outdated user were written instead, the role
  // would go back to admin and Active to true, and the checks below would fail.
  ASSERT_TRUE(users().TouchLastLogin(bg(), anna.ID, at("2031-01-02T03:04:05Z")));
  auto got = users().FindByID(bg(), anna.ID);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->LastLoginAt, at("2031-01-02T03:04:05Z"));
  EXPECT_EQ(got->Roles, std::vector<std::string>{"viewer"});
  EXPECT_FALSE(got->Active);

  // An unknown ID must not pass for a recorded login.
  auto gone = users().TouchLastLogin(bg(), orm::NewID(), at("2031-01-02T03:04:05Z"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(orm::is(gone.error(), ErrNotFound));
}

TEST_P(UserRepositoryTest, FindAllOldestFirst) {
  // The newer user goes in first, so insertion order alone would give the wrong result.
  domain::User newer = user("newer"), older = user("older");
  backdate<domain::User>(newer.ID, at("2024-05-02T10:00:00Z"));
  backdate<domain::User>(older.ID, at("2024-05-01T10:00:00Z"));
  auto all = users().FindAll(bg());
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, older.ID);
  EXPECT_EQ((*all)[1].ID, newer.ID);
}

ORM_STORAGE_TESTS(UserRepositoryTest);

}  // namespace
}  // namespace repositories
