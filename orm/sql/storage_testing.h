#pragma once
// GoogleTest support for storage tests: every test of a suite derived from StorageTest runs on
// SQLite and on PostgreSQL.
//
//   class RepoTest : public orm::testsupport::StorageTest {};
//   TEST_P(RepoTest, Inserts) { ... db() ... }
//   ORM_STORAGE_TESTS(RepoTest);
//
// PostgreSQL is skipped when PELORIN_TEST_PG_DSN is unset, except under CI=true (then it fails).

#include <gtest/gtest.h>

#include "orm/sql/db_testing.h"

namespace orm::testsupport {

class StorageTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::Postgres && pgTestDSN().empty()) {
      if (pgRequired()) FAIL() << "CI=true but PELORIN_TEST_PG_DSN is not set";
      GTEST_SKIP() << "PELORIN_TEST_PG_DSN is not set";
    }
    auto d = TestDatabase::create(GetParam());
    ASSERT_TRUE(d) << d.error().text();
    database_ = std::move(*d);
    auto db = database_->open(openOptions());
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
  }

  void TearDown() override {
    db_.reset();
    database_.reset();
  }

  // Options of the DB that SetUp opens.
  virtual std::vector<Option> openOptions() const { return {}; }

  DB& db() { return *db_; }
  TestDatabase& database() { return *database_; }
  Backend backend() const { return GetParam(); }
  bool onSQLite() const { return GetParam() == Backend::SQLite; }
  static Context bg() { return Context::Background(); }

  std::unique_ptr<TestDatabase> database_;
  std::unique_ptr<DB> db_;
};

struct BackendParamName {
  std::string operator()(const ::testing::TestParamInfo<Backend>& info) const {
    return backendName(info.param);
  }
};

}  // namespace orm::testsupport

#define ORM_STORAGE_TESTS(Suite)                                                     \
  INSTANTIATE_TEST_SUITE_P(Storage, Suite,                                           \
                           ::testing::Values(::orm::testsupport::Backend::SQLite,    \
                                             ::orm::testsupport::Backend::Postgres), \
                           ::orm::testsupport::BackendParamName{})
