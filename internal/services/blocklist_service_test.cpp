/*
 * Tests the blocklist administration in two layers: the check of kind and value alone, as a table
 * without storage, and the service with a database and a real reputation service. The fixture
 * keeps one reputation service per test, and the tests ask it through Check whether a stored row
 * has reached memory. Short-lived BlocklistService objects are built over the same database, so
 * what lasts between calls is the stored rows and that reputation service.
 */
#include "internal/services/blocklist_service.h"

#include <gtest/gtest.h>

#include "internal/storage/repositories/repository_testing.h"

namespace services {
namespace {

using repositories::testsupport::at;

TEST(ValidateBlockEntry, ByKind) {
  struct Case {
    const char* kind;
    const char* value;
    bool ok;
  };
  // The pairs mark the borders: /33 is longer than an IPv4 address, 4294967295 is the largest
  // 32-bit number and one more fails, "AS" leaves no digits, and "ab" is one byte short. An
  // address with a zone such as %eth0 is refused, and so is an address given as a network without
  // a prefix length.
  const Case cases[] = {
      {"ip", "203.0.113.7", true},
      {"ip", "2001:db8::1", true},
      {"ip", "::ffff:203.0.113.7", true},
      {"ip", "fe80::1%eth0", false},
      {"ip", "203.0.113.0/24", false},
      {"ip", "203.0.113", false},
      {"cidr", "203.0.113.0/24", true},
      {"cidr", "2001:db8::/32", true},
      {"cidr", "203.0.113.7", false},
      {"cidr", "203.0.113.0/33", false},
      {"asn", "as13335", true},
      {"asn", "AS13335", true},
      {"asn", "13335", true},
      {"asn", "0", true},
      {"asn", "4294967295", true},
      {"asn", "4294967296", false},
      {"asn", "AS", false},
      {"asn", "AS-1", false},
      {"asn", "+1", false},
      {"asn", "ASAS1", false},
      {"email", "abc", true},
      {"email", "@spam.example", true},
      {"email", "ab", false},
      {"email", "a b@x.example", false},
      {"email", "ab\r\nc", false},
      {"country", "DE", true},
      {"country", "dach", true},
      {"country", "EUROPE", true},
      {"country", "DEU", false},
      {"country", "D1", false},
      {"ip", "", false},
      {"IP", "203.0.113.7", false},
      {"range", "203.0.113.0/24", false},
  };
  for (const auto& c : cases) {
    auto st = detail::validateBlockEntry(c.kind, c.value);
    // A status holds a value when it is a success, so has_value() is the verdict on the row.
    EXPECT_EQ(st.has_value(), c.ok) << c.kind << " " << c.value;
    if (!st) {
      EXPECT_TRUE(orm::is(st.error(), ErrInvalidBlockEntry));
    }
  }
}

class BlocklistServiceTest : public repositories::testsupport::RepositoryTest {
 protected:
  // Each call gives a fresh service, but with the shared reputation_, so that a Sync in one call
  // shows in the next Check.
  BlocklistService svc() {
    return BlocklistService(repositories::BlocklistRepository(db()), reputation_);
  }
  // Adds an entry that is expected to be accepted. GoogleTest evaluates the streamed message only
  // on failure, so e.error() is not touched on success; after a failure the empty entry lets the
  // test run on.
  domain::BlocklistEntry add(std::string_view kind, std::string_view value,
                             std::string_view note = "") {
    auto e = svc().Add(bg(), kind, value, note);
    EXPECT_TRUE(e) << kind << " " << value << ": " << e.error().text();
    return e ? *e : domain::BlocklistEntry{};
  }

  // GoogleTest constructs the fixture anew for each test, so the sets start without anything from
  // the test before.
  std::shared_ptr<reputation::Service> reputation_ = reputation::New();
};

TEST_P(BlocklistServiceTest, AddStoresAsTypedAndBlocksAtOnce) {
  // The address must be free beforehand, or the check after add would prove nothing.
  EXPECT_FALSE(reputation_->Check("203.0.113.7").Blocked);
  domain::BlocklistEntry ip = add("ip", " 203.0.113.7 ", "spammer");
  EXPECT_EQ(ip.Kind, "ip");
  EXPECT_EQ(ip.Value, "203.0.113.7");
  EXPECT_EQ(ip.Note, "spammer");
  EXPECT_EQ(ip.Source, "manual");
  EXPECT_TRUE(reputation_->Check("203.0.113.7").Blocked);

  add("cidr", "198.51.100.0/24");
  EXPECT_TRUE(reputation_->Check("198.51.100.99").Blocked);
  EXPECT_TRUE(reputation_->Check("203.0.113.7").Blocked) << "Sync loads everything, not the last";

  EXPECT_EQ(add("asn", "as13335").Value, "as13335");
  EXPECT_EQ(add("email", "@spam.example").Value, "@spam.example");

  // The only kind here whose value changes beyond trimming: "  dach " comes back as "DACH". The ID
  // and creation time must come from the stored country row.
  domain::BlocklistEntry country = add("country", "  dach ", "region");
  EXPECT_EQ(country.Kind, "country");
  EXPECT_EQ(country.Value, "DACH");
  EXPECT_EQ(country.Source, "manual");
  EXPECT_FALSE(country.ID.IsZero());
  EXPECT_FALSE(country.CreatedAt.isZero());

  // The first entry was given with spaces around it; the clash shows that the trimmed value was
  // stored.
  auto dup = svc().Add(bg(), "ip", "203.0.113.7", "");
  EXPECT_FALSE(dup) << "kind and value are unique";
  auto dupCountry = svc().Add(bg(), "country", "DACH", "");
  EXPECT_FALSE(dupCountry) << "country values are unique";

  // Naming std::pair in the first element fixes the type for the bare braces after it. "host"
  // stands for a kind that does not exist.
  for (auto [kind, value] : {std::pair{"asn", "AS-1"}, {"email", "ab"}, {"host", "x.example"}}) {
    auto bad = svc().Add(bg(), kind, value, "");
    ASSERT_FALSE(bad) << kind;
    EXPECT_TRUE(orm::is(bad.error(), ErrInvalidBlockEntry));
  }
  // One row each of ip, cidr, asn, email and country; the two duplicates and the three bad entries
  // left nothing behind.
  EXPECT_EQ(svc().List(bg())->size(), 5u);
}

TEST_P(BlocklistServiceTest, DeleteEntriesAndCountryBlocks) {
  domain::BlocklistEntry ip = add("ip", "203.0.113.7");
  domain::BlocklistEntry country = add("country", "de");
  // No entry has this ID, so the call goes the second way, to the country blocks, and must leave
  // the entry alone.
  ASSERT_TRUE(svc().Delete(bg(), country.ID));
  auto left = svc().List(bg());
  ASSERT_TRUE(left) << left.error().text();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].ID, ip.ID);

  ASSERT_TRUE(svc().Delete(bg(), ip.ID));
  // Deleting from storage is not enough: the Sync inside Delete must also have taken the address
  // out of memory.
  EXPECT_FALSE(reputation_->Check("203.0.113.7").Blocked);
  EXPECT_TRUE(svc().Delete(bg(), orm::NewID())) << "an unknown ID changes nothing";
  EXPECT_TRUE(svc().List(bg())->empty());
}

// Adds entries and countries in turn and then gives them dates that match neither the order of
// adding nor a grouping by kind, so only a sort across both gives the expected result.
TEST_P(BlocklistServiceTest, ListMergesNewestFirst) {
  domain::BlocklistEntry a = add("ip", "203.0.113.1");
  domain::BlocklistEntry b = add("country", "FR");
  domain::BlocklistEntry c = add("email", "spam.example");
  domain::BlocklistEntry d = add("country", "EU");
  // The record type given to backdate has to match the kind of row: BlocklistEntry for entries,
  // CountryBlock for countries.
  backdate<domain::BlocklistEntry>(a.ID, at("2026-01-03T00:00:00Z"));
  backdate<domain::CountryBlock>(b.ID, at("2026-01-04T00:00:00Z"));
  backdate<domain::BlocklistEntry>(c.ID, at("2026-01-01T00:00:00Z"));
  backdate<domain::CountryBlock>(d.ID, at("2026-01-02T00:00:00Z"));
  auto all = svc().List(bg());
  ASSERT_TRUE(all) << all.error().text();
  std::vector<orm::ID> order;
  for (const auto& e : *all) order.push_back(e.ID);
  // By date: b on 4 January, a on the 3rd, d on the 2nd, c on the 1st, with country blocks and
  // entries alternating.
  EXPECT_EQ(order, (std::vector<orm::ID>{b.ID, a.ID, d.ID, c.ID}));
  EXPECT_EQ((*all)[0].Kind, "country");
}

TEST_P(BlocklistServiceTest, SyncLoadsWhatIsStored) {
  add("ip", "203.0.113.7");
  add("cidr", "2001:db8::/32");
  auto fresh = reputation::New();  // as after a restart
  ASSERT_TRUE(BlocklistService(repositories::BlocklistRepository(db()), fresh).Sync(bg()));
  // The fresh service learned of both rows through this one Sync: the address directly, and
  // 2001:db8::5 because it lies in the /32. The neighbour ending in .8 shows that the address
  // blocks itself alone.
  EXPECT_TRUE(fresh->Check("203.0.113.7").Blocked);
  EXPECT_TRUE(fresh->Check("2001:db8::5").Blocked);
  EXPECT_FALSE(fresh->Check("203.0.113.8").Blocked);
}

// Runs the TEST_P cases with the storage parameters; the ValidateBlockEntry table is a plain TEST
// and needs no storage.
ORM_STORAGE_TESTS(BlocklistServiceTest);

}  // namespace
}  // namespace services
