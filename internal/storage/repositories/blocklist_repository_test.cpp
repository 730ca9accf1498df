/*
 * Checks the order, the uniqueness rules and the deletion of blocklist entries and country blocks.
 * Both kinds go through one repository but lie in separate tables, so the tests run the same steps
 * on each and also try an ID of one kind on the other.
 */
#include "internal/storage/repositories/blocklist_repository.h"

#include <gtest/gtest.h>

#include "internal/storage/repositories/repository_testing.h"

namespace repositories {
namespace {

using testsupport::at;

class BlocklistRepositoryTest : public testsupport::RepositoryTest {
 protected:
  BlocklistRepository blocklist() { return BlocklistRepository(db()); }

  // Expects the insert to succeed and returns the record with the ID it was given, which
  // backdating and deleting need.
  domain::BlocklistEntry entry(std::string kind, std::string value) {
    domain::BlocklistEntry e{.Kind = std::move(kind), .Value = std::move(value)};
    auto st = blocklist().Create(bg(), e);
    EXPECT_TRUE(st) << st.error().text();
    return e;
  }
  domain::CountryBlock country(std::string value) {
    domain::CountryBlock c{.Value = std::move(value)};
    auto st = blocklist().CreateCountry(bg(), c);
    EXPECT_TRUE(st) << st.error().text();
    return c;
  }
};

TEST_P(BlocklistRepositoryTest, ListsNewestFirst) {
  domain::BlocklistEntry older = entry("ip", "192.0.2.1"), newer = entry("cidr", "192.0.2.0/24");
  // The creation times are set a day apart, so the order doesn't hang on how quickly the inserts
  // followed each other.
  backdate<domain::BlocklistEntry>(older.ID, at("2024-05-01T10:00:00Z"));
  backdate<domain::BlocklistEntry>(newer.ID, at("2024-05-02T10:00:00Z"));
  domain::CountryBlock olderC = country("RU"), newerC = country("EU");
  backdate<domain::CountryBlock>(olderC.ID, at("2024-05-01T10:00:00Z"));
  backdate<domain::CountryBlock>(newerC.ID, at("2024-05-02T10:00:00Z"));

  auto all = blocklist().FindAll(bg());
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, newer.ID);
  EXPECT_EQ((*all)[1].ID, older.ID);
  // The helper never sets Source, so this is the default that a new entry receives.
  EXPECT_EQ((*all)[1].Source, "manual");

  auto countries = blocklist().FindAllCountries(bg());
  ASSERT_TRUE(countries) << countries.error().text();
  ASSERT_EQ(countries->size(), 2u);
  EXPECT_EQ((*countries)[0].ID, newerC.ID);
  EXPECT_EQ((*countries)[1].ID, olderC.ID);
}

TEST_P(BlocklistRepositoryTest, UniquePerKindAndValue) {
  entry("email", "spam.example");
  entry("ip", "spam.example");  // same value, other kind
  // Built by hand because entry() would report the expected refusal as a test failure.
  domain::BlocklistEntry twice{.Kind = "email", .Value = "spam.example"};
  EXPECT_FALSE(blocklist().Create(bg(), twice));
  country("CN");
  domain::CountryBlock again{.Value = "CN"};
  EXPECT_FALSE(blocklist().CreateCountry(bg(), again));
}

TEST_P(BlocklistRepositoryTest, Delete) {
  domain::BlocklistEntry e = entry("asn", "AS64496");
  domain::CountryBlock c = country("KP");
  // These first deletes must succeed, otherwise the not-found answers below would prove nothing
  // about deletion.
  ASSERT_TRUE(blocklist().Delete(bg(), e.ID));
  ASSERT_TRUE(blocklist().DeleteCountry(bg(), c.ID));
  // Each deletes only its own kind of row, so the IDs are now unknown to both.
  for (const auto& st : {blocklist().Delete(bg(), e.ID), blocklist().DeleteCountry(bg(), c.ID),
                         blocklist().Delete(bg(), c.ID)}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(orm::is(st.error(), ErrNotFound)) << st.error().text();
  }
}

ORM_STORAGE_TESTS(BlocklistRepositoryTest);

}  // namespace
}  // namespace repositories
