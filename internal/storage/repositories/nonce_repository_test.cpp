/*
 * Exercises the nonce store against a database: one use per tenant, refusal of replays even from
 * parallel threads, and removal of expired entries. The fixture adds a second tenant beside the
 * single built-in one, and each call picks its tenant through the context it passes. Expiry is
 * checked against the manual clock, so no test waits for time to pass.
 */
#include "internal/storage/repositories/nonce_repository.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/storage/repositories/repository_testing.h"
#include "orm/sql/tenants.h"

namespace repositories {
namespace {

using namespace std::chrono_literals;

class NonceRepositoryTest : public testsupport::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the tenant would be created on a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    auto b = db().tenants().Create(bg(), orm::TenantRecord{.Name = "b"});
    ASSERT_TRUE(b) << b.error().text();
    tenantB = b->ID;
  }
  orm::Context inA() const { return orm::WithTenant(bg(), orm::SingleTenant); }
  orm::Context inB() const { return orm::WithTenant(bg(), tenantB); }
  NonceRepository nonces() { return NonceRepository(db()); }

  orm::ID tenantB;
};

TEST_P(NonceRepositoryTest, ConsumeOncePerTenant) {
  const orm::Time exp = orm::Time::now().add(5min);
  ASSERT_TRUE(nonces().Consume(inA(), "n-1", exp));

  auto replay = nonces().Consume(inA(), "n-1", exp);
  ASSERT_FALSE(replay);
  EXPECT_TRUE(orm::is(replay.error(), ErrNonceUsed)) << replay.error().text();

  EXPECT_TRUE(nonces().Consume(inB(), "n-1", exp));

  // bg() carries no tenant, so the write is refused instead of landing outside any tenant.
  auto untenanted = nonces().Consume(bg(), "n-2", exp);
  ASSERT_FALSE(untenanted);
  EXPECT_TRUE(orm::is(untenanted.error(), orm::ErrNoTenant)) << untenanted.error().text();
}

TEST_P(NonceRepositoryTest, ConcurrentReplayIsRefused) {
  const orm::Time exp = orm::Time::now().add(5min);
  constexpr int kTries = 8;
  std::vector<orm::Status> results(kTries);
  {
    // The threads join when this block ends, so results is complete before it is read. Each thread
    // writes its own element, which needs no lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kTries; ++i)
      threads.emplace_back([&, i] { results[i] = nonces().Consume(inA(), "same", exp); });
  }
  int accepted = 0;
  for (const auto& r : results) {
    if (r)
      ++accepted;
    else
      EXPECT_TRUE(orm::is(r.error(), ErrNonceUsed)) << r.error().text();
  }
  EXPECT_EQ(accepted, 1);
}

TEST_P(NonceRepositoryTest, DeleteExpiredWithinTheTenant) {
  const orm::Time now = testsupport::at("2024-06-01T12:00:00Z");
  clock_.set(now);
  ASSERT_TRUE(nonces().Consume(inA(), "gone", now.add(-1s)));
  ASSERT_TRUE(nonces().Consume(inA(), "kept", now.add(1s)));
  // Expired as well, but in tenant B: A's cleanup must count 1, not 2, and B's own call below then
  // finds this one.
  ASSERT_TRUE(nonces().Consume(inB(), "other", now.add(-1h)));

  auto n = nonces().DeleteExpired(inA());
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 1);
  // The deleted value may be used again; the kept one may not.
  EXPECT_TRUE(nonces().Consume(inA(), "gone", now.add(1min)));
  auto kept = nonces().Consume(inA(), "kept", now.add(1min));
  ASSERT_FALSE(kept);
  EXPECT_TRUE(orm::is(kept.error(), ErrNonceUsed));

  auto other = nonces().DeleteExpired(inB());
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(*other, 1);
}

ORM_STORAGE_TESTS(NonceRepositoryTest);

}  // namespace
}  // namespace repositories
