/*
 * Runs the tenant registry against real databases: bootstrap, creation, archiving and the refusals
 * of verify, in one sequence where later steps build on earlier rows. A separate test without a
 * database covers how a tenant is read from the context.
 */
#include "orm/sql/tenants.h"

#include <gtest/gtest.h>

#include "orm/migrate/systables.h"
#include "orm/sql/db.h"
#include "orm/sql/storage_testing.h"

namespace orm {
namespace {

using testsupport::StorageTest;

class TenantTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so without this
    // check db() would be used with no handle behind it.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(bootstrapSystemTables(db(), bg()));
    ASSERT_TRUE(db().tenants().bootstrap(bg()));
  }
};

TEST_P(TenantTest, Lifecycle) {
  EXPECT_EQ(SingleTenant.String(), "00000000-0000-7000-8000-000000000001");
  // The query has no WHERE because bootstrap has left exactly one row.
  auto row = db().q().queryRow(bg(), "SELECT name, status FROM tsrn_tenants");
  ASSERT_TRUE(row);
  EXPECT_EQ(std::get<std::string>((*row)[0]), "single");
  EXPECT_TRUE(db().tenants().verify(SingleTenant));

  auto unknown = NewID();
  auto st = db().tenants().verify(unknown);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrTenantInactive));
  EXPECT_EQ(st.error().text(),
            "orm: Tenant existiert nicht oder ist archiviert: " + unknown.String());

  auto created = db().tenants().Create(bg(), TenantRecord{.Name = ""});
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->ID.IsZero());
  EXPECT_EQ(created->Status, "active");
  EXPECT_TRUE(db().tenants().verify(created->ID));

  // The ID is already taken, so the insert hits the key and the error carries the prefix Create
  // adds.
  auto dup = db().tenants().Create(bg(), TenantRecord{.ID = created->ID, .Name = "again"});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().text().starts_with("orm: Tenant anlegen: ")) << dup.error().text();

  ASSERT_TRUE(db().tenants().Archive(bg(), created->ID));
  // Archiving twice succeeds, since the UPDATE still matches the row although its status no longer
  // changes.
  ASSERT_TRUE(db().tenants().Archive(bg(), created->ID));
  EXPECT_TRUE(is(db().tenants().verify(created->ID).error(), ErrTenantInactive));
  EXPECT_TRUE(is(db().tenants().Archive(bg(), unknown).error(), ErrNoRecord));

  // A restart reads the same states; bootstrap never revives an archived SingleTenant.
  ASSERT_TRUE(db().tenants().Archive(bg(), SingleTenant));
  ASSERT_TRUE(db().tenants().bootstrap(bg()));
  EXPECT_FALSE(db().tenants().verify(SingleTenant));
  EXPECT_FALSE(db().tenants().verify(created->ID));
}

TEST(TenantScope, ZeroIDIsNoTenant) {
  auto ctx = WithTenant(Context::Background(), ID{});
  EXPECT_FALSE(tenantFrom(ctx));
  auto id = NewID();
  EXPECT_EQ(tenantFrom(WithTenant(ctx, id)), id);
}

ORM_STORAGE_TESTS(TenantTest);

}  // namespace
}  // namespace orm
