/*
 * Tests the tenant repository against a real database: exact lookups, counting by route, update
 * and delete with their refusals, and the order of FindAll. The fixture's helpers insert the rows,
 * and the tests then read them back through a repository of their own.
 */
#include "internal/storage/repositories/tenant_repository.h"

#include <gtest/gtest.h>

#include "internal/storage/repositories/repository_testing.h"
#include "orm/crud/repo_core.h"

namespace repositories {
namespace {

using testsupport::at;

class TenantRepositoryTest : public testsupport::RepositoryTest {
 protected:
  // A new repository for each call; whatever lasts between calls is in the database.
  TenantRepository tenants() { return TenantRepository(db()); }
};

TEST_P(TenantRepositoryTest, Lookups) {
  domain::Tenant a = tenant("a");
  auto bySite = tenants().FindBySiteKey(bg(), "site-a");
  ASSERT_TRUE(bySite) << bySite.error().text();
  EXPECT_EQ(bySite->ID, a.ID);
  EXPECT_EQ(bySite->SigningSecret, "secret-a");

  auto byID = tenants().FindByID(bg(), a.ID);
  ASSERT_TRUE(byID) << byID.error().text();
  EXPECT_EQ(byID->SiteKey, "site-a");

  // Differs from the stored key only in the case of one letter, so this fails on a storage that
  // compares text without regard to case.
  auto noSite = tenants().FindBySiteKey(bg(), "site-A");
  ASSERT_FALSE(noSite);
  EXPECT_TRUE(orm::is(noSite.error(), ErrNotFound));
  auto noID = tenants().FindByID(bg(), orm::NewID());
  ASSERT_FALSE(noID);
  EXPECT_TRUE(orm::is(noID.error(), ErrNotFound));
}

TEST_P(TenantRepositoryTest, CountUsingRoute) {
  domain::SmtpRoute own = route("own"), spare = route("spare");
  tenant("a", own.ID);
  tenant("b", own.ID);
  // Does not use the route, so the count below must stay at 2.
  tenant("c");
  auto n = tenants().CountUsingRoute(bg(), own.ID);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 2);
  // The route exists but no tenant names it: the answer is a successful 0.
  auto none = tenants().CountUsingRoute(bg(), spare.ID);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, 0);
}

TEST_P(TenantRepositoryTest, UpdateAndDelete) {
  domain::Tenant a = tenant("a");
  a.DailyQuota = 5;
  ASSERT_TRUE(tenants().Update(bg(), a));
  // Read back from the database, since the local object would hold the 5 even if nothing had been
  // written.
  EXPECT_EQ(tenants().FindByID(bg(), a.ID)->DailyQuota, 5);

  // A tenant with queued mail stays; the refusal is Tessarin's, unchanged.
  domain::OutboundMail m{.TenantID = a.ID, .SubmissionID = orm::NewID(), .Recipient = "x@y.z"};
  // The queued mail refers to the tenant through TenantID, and that reference is what blocks the
  // delete.
  ASSERT_TRUE(OutboundRepository(db()).Enqueue(bg(), m));
  auto refused = tenants().Delete(bg(), a.ID);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(orm::is(refused.error(), orm::ErrStillReferenced)) << refused.error().text();

  domain::Tenant b = tenant("b");
  ASSERT_TRUE(tenants().Delete(bg(), b.ID));
  // The tenant is already gone here. Both calls must report that no row was hit, rather than
  // succeed without effect.
  for (const auto& st : {tenants().Delete(bg(), b.ID), tenants().Update(bg(), b)}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(orm::is(st.error(), ErrNotFound)) << st.error().text();
  }
}

TEST_P(TenantRepositoryTest, FindAllOldestFirst) {
  // Inserted in the opposite order of the one expected, so a result in insertion order would fail.
  // The fixed times a day apart keep the outcome independent of how fast the two inserts ran.
  domain::Tenant newer = tenant("newer"), older = tenant("older");
  backdate<domain::Tenant>(newer.ID, at("2024-05-02T10:00:00Z"));
  backdate<domain::Tenant>(older.ID, at("2024-05-01T10:00:00Z"));
  auto all = tenants().FindAll(bg());
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, older.ID);
  EXPECT_EQ((*all)[1].ID, newer.ID);
}

ORM_STORAGE_TESTS(TenantRepositoryTest);

}  // namespace
}  // namespace repositories
