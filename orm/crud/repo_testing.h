#pragma once
// Test support for repository and query tests: a database with its system tables, two active
// tenants and field encryption, and a handle that counts the statements it runs (to show that a
// refusal ran none).

#include <gtest/gtest.h>

#include "orm/migrate/schema.h"
#include "orm/migrate/systables.h"
#include "orm/model/resolve.h"
#include "orm/sql/db.h"
#include "orm/sql/storage_testing.h"

namespace orm::testsupport {

// A handle over another (the DB, or a transaction's handle) whose statements are counted.
class CountingHandle final : public Handle {
 public:
  explicit CountingHandle(Handle& inner) : inner_(inner), q_(inner.q(), statements) {}
  DB& db() override { return inner_.db(); }
  bool inTx() const override { return inner_.inTx(); }
  Queryer& q() override { return q_; }
  std::shared_ptr<const std::atomic<bool>> txOpen() const override { return inner_.txOpen(); }

  int statements = 0;

 private:
  class Counting final : public Queryer {
   public:
    Counting(Queryer& inner, int& n) : inner_(inner), n_(n) {}
    Result<int64_t> exec(const Context& ctx, std::string_view sql, const Args& args) override {
      ++n_;
      return inner_.exec(ctx, sql, args);
    }
    Result<Rows> query(const Context& ctx, std::string_view sql, const Args& args) override {
      ++n_;
      return inner_.query(ctx, sql, args);
    }

   private:
    Queryer& inner_;
    int& n_;
  };

  Handle& inner_;
  Counting q_;
};

// Register the models in SetUp before calling migrate().
class ModelTest : public StorageTest {
 protected:
  std::vector<Option> openOptions() const override {
    return {Encryption(StaticKey(std::string(32, 'k')))};
  }

  void migrate() {
    ASSERT_TRUE(bootstrapSystemTables(db(), bg()));
    ASSERT_TRUE(db().tenants().bootstrap(bg()));
    auto st = resolve(db().registry());
    ASSERT_TRUE(st) << st.error().text();
    st = applySchema(db(), bg());
    ASSERT_TRUE(st) << st.error().text();
    auto b = db().tenants().Create(bg(), TenantRecord{.Name = "b"});
    ASSERT_TRUE(b) << b.error().text();
    tenantB = b->ID;
  }

  Context inA() const { return WithTenant(bg(), SingleTenant); }
  Context inB() const { return WithTenant(bg(), tenantB); }

  ID tenantB;
};

}  // namespace orm::testsupport
