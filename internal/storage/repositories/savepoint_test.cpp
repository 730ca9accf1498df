/*
 * Checks that a step run by InSavepoint is undone on its own when it fails and is committed with
 * the surrounding transaction when it succeeds. Users serve as the writes: addUser inserts through
 * the given transaction, and stored looks them up through the database handle once the transaction
 * has ended.
 */
#include "internal/storage/repositories/savepoint.h"

#include <gtest/gtest.h>

#include "internal/storage/repositories/repository_testing.h"
#include "orm/crud/repo.h"

namespace repositories {
namespace {

class SavepointTest : public testsupport::RepositoryTest {
 protected:
  orm::Status addUser(orm::Handle& h, const std::string& name) {
    domain::User u{.Username = name, .PasswordHash = "hash", .Active = true, .Roles = {"admin"}};
    return orm::Repo<domain::User>(h).Insert(bg(), u);
  }
  bool stored(const std::string& name) {
    return bool(UserRepository(db()).FindByUsername(bg(), name));
  }
};

// A failed statement inside the step (one PostgreSQL would abort the whole transaction for)
// undoes only the step; the caller's writes before and after it are committed.
TEST_P(SavepointTest, AFailedStepLeavesTheTransactionUsable) {
  orm::Status step;
  auto st = db().Tx(bg(), [&](orm::Tx& tx) -> orm::Status {
    if (auto st = addUser(tx, "before"); !st) return st;
    // The step's error is kept for the check below and not returned, because returning it would
    // make the whole transaction fail.
    step = InSavepoint(bg(), tx, "pelorin_test", [&]() -> orm::Status {
      if (auto st = addUser(tx, "inside"); !st) return st;
      // Fails after a good insert, so there is a write for the rollback to undo.
      auto n = tx.q().exec(bg(), "UPDATE no_such_table SET x = 1", {});
      if (!n) return orm::fail(n.error());
      return {};
    });
    return addUser(tx, "after");
  });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_FALSE(step);
  EXPECT_TRUE(stored("before"));
  EXPECT_FALSE(stored("inside"));
  EXPECT_TRUE(stored("after"));
}

TEST_P(SavepointTest, ASuccessfulStepIsCommittedWithTheTransaction) {
  auto st = db().Tx(bg(), [&](orm::Tx& tx) -> orm::Status {
    return InSavepoint(bg(), tx, "pelorin_test", [&] { return addUser(tx, "inside"); });
  });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(stored("inside"));
}

ORM_STORAGE_TESTS(SavepointTest);

}  // namespace
}  // namespace repositories
