/*
 * Runs the API key service against the repositories with a settable clock. The service tests store
 * the owners they need, issue keys through Create and judge the outcome by the returned error or
 * record and by what Validate and List then give. Expiry and last use are measured on clock_, so a
 * test that depends on them sets it before it makes its keys.
 */
#include "internal/services/apikey_service.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/services/account_testing.h"
#include "internal/storage/repositories/errors.h"

namespace services {
namespace {

using namespace std::chrono_literals;
using repositories::testsupport::at;

TEST(APIKeyHash, IsLowerCaseHexSHA256) {
  // Validate finds keys by this text, so a change of digest, letter case or encoding would make
  // keys already stored unfindable.
  EXPECT_EQ(detail::hashKey("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(detail::hashKey(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

class APIKeyServiceTest : public testsupport::AccountServiceTest {
 protected:
  // Built afresh on each call, so whatever a later call sees has gone through the repositories,
  // not through the service object.
  APIKeyService service() { return APIKeyService(keys(), users()); }
};

TEST_P(APIKeyServiceTest, Create) {
  const domain::User owner = addUser({.name = "owner"});
  struct Case {
    std::string scope;
    std::string stored;  // empty: ErrInvalidScope
  };
  const Case cases[] = {
      {"", "readwrite"}, {"read", "read"}, {"readwrite", "readwrite"},
      {"READ", ""},      {"write", ""},    {" read", ""},
  };
  for (const auto& c : cases) {
    auto got = service().Create(bg(), "ci", c.scope, std::nullopt, owner.ID);
    if (c.stored.empty()) {
      ASSERT_FALSE(got) << c.scope;
      EXPECT_TRUE(orm::is(got.error(), ErrInvalidScope)) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got) << c.scope << ": " << got.error().text();
    EXPECT_EQ(got->Key.size(), 47u);
    EXPECT_EQ(got->Key.rfind(APIKeyPrefix, 0), 0u);
    EXPECT_EQ(got->Key.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                         "0123456789-_",
                                         4),
              std::string::npos);
    EXPECT_EQ(got->Record.Scope, c.stored);
    EXPECT_EQ(got->Record.Prefix, got->Key.substr(0, 12));
    EXPECT_EQ(got->Record.KeyHash, detail::hashKey(got->Key));
    EXPECT_FALSE(got->Record.ExpiresAt.has_value());
  }

  // Six scopes were tried and three refused; exactly three records show that a refused scope
  // stores nothing.
  auto all = service().List(bg());
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 3u);
  for (const auto& k : *all) {
    EXPECT_EQ(k.KeyHash.size(), 64u);
    EXPECT_EQ(k.UserID, owner.ID);
  }

  auto unnamed = service().Create(bg(), "", "read", std::nullopt, owner.ID);
  ASSERT_FALSE(unnamed);
  EXPECT_TRUE(orm::is(unnamed.error(), orm::ErrRequired)) << unnamed.error().text();
  // Create does not look the owner up itself; an ID that belongs to no user fails when the key is
  // stored, and that error comes through.
  auto orphan = service().Create(bg(), "x", "read", std::nullopt, orm::NewID());
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orm::is(orphan.error(), orm::ErrRefTargetMissing)) << orphan.error().text();
}

TEST_P(APIKeyServiceTest, Validate) {
  clock_.set(at("2031-06-01T12:00:00Z"));
  const domain::User owner = addUser({.name = "owner"});
  const domain::User inactive = addUser({.name = "inactive", .active = false});
  const domain::User system = addUser({.name = "system", .system = true, .roles = {"system"}});
  // Adding a user moves the test clock on, so the expiries are set from where it stands now.
  const orm::Time now = clock_.now();
  auto make = [&](const domain::User& u, std::optional<orm::Time> expires) {
    // A lambda that returns a value cannot use ASSERT_, so a failed Create is recorded and an
    // empty key returned.
    auto k = service().Create(bg(), "k", "read", expires, u.ID);
    EXPECT_TRUE(k) << k.error().text();
    return k ? *k : CreatedAPIKey{};
  };
  const auto good = make(owner, std::nullopt);
  // These two sit on either side of the limit: an expiry equal to now still counts, one a
  // nanosecond earlier does not.
  const auto expiresNow = make(owner, now);
  const auto expired = make(owner, now.add(-1ns));
  const auto revoked = make(owner, std::nullopt);
  ASSERT_TRUE(service().Revoke(bg(), revoked.Record.ID));
  // Create does not look at the owner's state, so both keys are issued; Validate is what turns
  // them down.
  const auto ofInactive = make(inactive, std::nullopt);
  const auto ofSystem = make(system, std::nullopt);

  struct Case {
    std::string name, key;
    bool valid;
  };
  // The prefix or hash from a stored record does not work as a key, since Validate hashes whatever
  // it is given. The altered key differs only at index 46, the last of 47 characters; choosing
  // between 'A' and 'B' ensures that it does differ.
  const Case cases[] = {
      {"good", good.Key, true},
      {"expiry equal to now", expiresNow.Key, true},
      {"expired", expired.Key, false},
      {"revoked", revoked.Key, false},
      {"owner inactive", ofInactive.Key, false},
      {"owner a system user", ofSystem.Key, false},
      {"prefix only", good.Record.Prefix, false},
      {"hash instead of key", good.Record.KeyHash, false},
      {"one character off", good.Key.substr(0, 46) + (good.Key[46] == 'A' ? "B" : "A"), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto got = service().Validate(bg(), c.key);
    if (!c.valid) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(orm::is(got.error(), ErrInvalidAPIKey)) << c.name << ": " << got.error().text();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->User.ID, owner.ID);
    EXPECT_TRUE(got->Key.IsReadOnly());
  }
}

TEST_P(APIKeyServiceTest, EveryUseRefreshesLastUsed) {
  orm::Time now = at("2031-06-01T12:00:00Z");
  clock_.set(now);
  const domain::User owner = addUser({.name = "owner"});
  auto key = service().Create(bg(), "k", "", std::nullopt, owner.ID);
  ASSERT_TRUE(key);
  auto lastUsed = [&] {
    auto all = service().List(bg());
    EXPECT_TRUE(all && all->size() == 1);
    return all && !all->empty() ? all->front().LastUsedAt : std::nullopt;
  };
  EXPECT_EQ(lastUsed(), std::nullopt);
  // The uses fall at 12:00:00 and 12:01:30. Setting the clock in each round also undoes the step
  // that adding the user made.
  for (auto step : {0s, 90s}) {
    now = now.add(step);
    clock_.set(now);
    ASSERT_TRUE(service().Validate(bg(), key->Key));
    EXPECT_EQ(lastUsed(), now);
  }
}

TEST_P(APIKeyServiceTest, ListAndRevoke) {
  const domain::User owner = addUser({.name = "owner"});
  auto first = service().Create(bg(), "first", "", std::nullopt, owner.ID);
  auto second = service().Create(bg(), "second", "", std::nullopt, owner.ID);
  ASSERT_TRUE(first && second);
  // The key made first gets the later date, so List puts "second" ahead only if it sorts by the
  // stored time and not by insertion.
  backdate<domain::APIKey>(first->Record.ID, at("2024-01-02T00:00:00Z"));
  backdate<domain::APIKey>(second->Record.ID, at("2024-01-01T00:00:00Z"));
  ASSERT_TRUE(service().Revoke(bg(), first->Record.ID));

  auto all = service().List(bg());
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Name, "second");
  EXPECT_EQ((*all)[1].Name, "first");
  EXPECT_TRUE((*all)[1].Revoked);

  // Unlike Validate, Revoke passes ErrNotFound on, so an unknown ID is not reported as success.
  auto missing = service().Revoke(bg(), orm::NewID());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(orm::is(missing.error(), repositories::ErrNotFound));
}

ORM_STORAGE_TESTS(APIKeyServiceTest);

}  // namespace
}  // namespace services
