/*
 * Checks which keys the lookup by hash accepts, how use and revocation change a stored key, and
 * the order of the full list. Keys are created through the repository itself for a user that each
 * test sets up first, and the results are read back through the same class.
 */
#include "internal/storage/repositories/apikey_repository.h"

#include <gtest/gtest.h>

#include "internal/storage/repositories/repository_testing.h"

namespace repositories {
namespace {

using namespace std::chrono_literals;

class APIKeyRepositoryTest : public testsupport::RepositoryTest {
 protected:
  domain::APIKey key(std::string hash, std::optional<orm::Time> expires = std::nullopt,
                     bool revoked = false) {
    // The hash is just readable text here, and the prefix its first three characters: "abcdef"
    // gives "abc".
    domain::APIKey k{.Name = "k-" + hash,
                     .KeyHash = hash,
                     .Prefix = hash.substr(0, 3),
                     .UserID = owner.ID,
                     .ExpiresAt = expires,
                     .Revoked = revoked};
    auto st = keys().Create(bg(), k);
    EXPECT_TRUE(st) << st.error().text();
    return k;
  }
  APIKeyRepository keys() { return APIKeyRepository(db()); }

  // Has to be set before key() is called, which takes the user ID from it.
  domain::User owner;
};

TEST_P(APIKeyRepositoryTest, FindActiveByHash) {
  owner = user("anna");
  const orm::Time now = orm::Time::now();
  // The name serves as the hash too, so it must differ per case: all rows stay in one database,
  // where the hash is unique. The last case shows that an expiry in the future doesn't rescue a
  // revoked key.
  struct Case {
    const char* name;
    std::optional<orm::Time> expires;
    bool revoked;
    bool found;
  } cases[] = {
      {"no-expiry", std::nullopt, false, true},     {"future", now.add(1h), false, true},
      {"expired", now.add(-1min), false, false},    {"revoked", std::nullopt, true, false},
      {"revoked-future", now.add(1h), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    domain::APIKey stored = key(c.name, c.expires, c.revoked);
    auto got = keys().FindActiveByHash(bg(), c.name);
    if (c.found) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->ID, stored.ID);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(orm::is(got.error(), ErrNotFound)) << got.error().text();
    }
  }
  auto unknown = keys().FindActiveByHash(bg(), "unknown");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(orm::is(unknown.error(), ErrNotFound));
}

TEST_P(APIKeyRepositoryTest, TouchAndRevoke) {
  owner = user("anna");
  domain::APIKey k = key("abcdef");
  // One second of slack, so that a stored time with coarser precision still lies after it.
  const orm::Time before = orm::Time::now().add(-1s);

  ASSERT_TRUE(keys().TouchLastUsed(bg(), k.ID));
  auto touched = keys().FindActiveByHash(bg(), "abcdef");
  ASSERT_TRUE(touched) << touched.error().text();
  ASSERT_TRUE(touched->LastUsedAt);
  EXPECT_TRUE(touched->LastUsedAt->after(before));

  ASSERT_TRUE(keys().Revoke(bg(), k.ID));
  auto revoked = keys().FindActiveByHash(bg(), "abcdef");
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(orm::is(revoked.error(), ErrNotFound));
  // Revoking twice still finds the key.
  EXPECT_TRUE(keys().Revoke(bg(), k.ID));
}

TEST_P(APIKeyRepositoryTest, UnknownKey) {
  const orm::ID unknown = orm::NewID();
  auto revoke = keys().Revoke(bg(), unknown);
  ASSERT_FALSE(revoke);
  EXPECT_TRUE(orm::is(revoke.error(), ErrNotFound));
  EXPECT_TRUE(keys().TouchLastUsed(bg(), unknown));
}

TEST_P(APIKeyRepositoryTest, FindAllOldestFirst) {
  owner = user("anna");
  // The key meant to be newer is inserted first, so a list in insertion order would fail; only
  // sorting by the backdated creation time passes.
  domain::APIKey newer = key("newer"), older = key("older");
  backdate<domain::APIKey>(newer.ID, testsupport::at("2024-05-02T10:00:00Z"));
  backdate<domain::APIKey>(older.ID, testsupport::at("2024-05-01T10:00:00Z"));
  auto all = keys().FindAll(bg());
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, older.ID);
  EXPECT_EQ((*all)[1].ID, newer.ID);
}

ORM_STORAGE_TESTS(APIKeyRepositoryTest);

}  // namespace
}  // namespace repositories
