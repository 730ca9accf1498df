/*
 * Checks how the data geo and the replica list follow from topology and scope, and what persisting
 * the regions writes. Tests set the topology directly on the DB handle, then compare results as
 * text, with errors folded into the same string so that one table covers success and failure. The
 * persistence test reads the rows back through SQL and moves a manual clock to show which columns
 * a second write leaves alone.
 */
#include "orm/sql/geo.h"

#include <gtest/gtest.h>

#include "orm/base/clock.h"
#include "orm/migrate/systables.h"
#include "orm/sql/db.h"
#include "orm/sql/storage_testing.h"

namespace orm {
namespace {

using namespace std::chrono_literals;

// Each test runs once per storage the base class is instantiated with, on a database that already
// has the system tables.
class GeoTest : public testsupport::StorageTest {
 protected:
  // The handle's clock: frozen unless a test moves it.
  ManualClock clock_;
  std::vector<Option> openOptions() const override { return {WithClock(clock_)}; }

  void SetUp() override {
    StorageTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it must be
    // asked for here before db() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(bootstrapSystemTables(db(), bg()));
  }

  // Starts from an empty topology so that no case inherits regions from the one before. Fills both
  // views: the map that validGeo reads and the declarations that persistTopology writes, the
  // latter in the given order and with an empty placement.
  void declare(std::vector<std::pair<std::string, bool>> regions) {
    db().topology() = {};
    for (auto& [name, active] : regions) {
      db().topology().regions[name] = active;
      db().topology().regionDecls.push_back({name, ""});
    }
  }

  // The result's text, or "error: " and the error's text.
  static std::string outcome(const Result<std::string>& r) {
    return r ? *r : "error: " + r.error().text();
  }
};

ORM_STORAGE_TESTS(GeoTest);

TEST_P(GeoTest, DataGeoFollowsScopeAndRegions) {
  using Regions = std::vector<std::pair<std::string, bool>>;
  // A home of nullopt means no scope at all, which is not the same as an empty home: without
  // regions the first gives "local", the second is refused. Likewise an inactive sole region "eu"
  // is the default, yet naming it is an error.
  struct Case {
    Regions regions;
    std::optional<std::string> home;
    std::string want;
  } cases[] = {
      {{}, std::nullopt, "local"},
      {{}, "local", "local"},
      {{}, "eu", R"(error: orm: Region unbekannt oder nicht aktiv: "eu")"},
      {{}, "", R"(error: orm: Region unbekannt oder nicht aktiv: "")"},
      {{{"eu", false}}, std::nullopt, "eu"},
      {{{"eu", false}}, "eu", R"(error: orm: Region unbekannt oder nicht aktiv: "eu")"},
      {{{"eu", true}}, "local", R"(error: orm: Region unbekannt oder nicht aktiv: "local")"},
      {{{"eu", true}, {"us", true}},
       std::nullopt,
       "error: orm: kein Daten-Geo im Context bei Mehr-Regionen-Topologie"},
      {{{"eu", true}, {"us", true}}, "us", "us"},
      {{{"eu", true}, {"us", false}},
       "us",
       R"(error: orm: Region unbekannt oder nicht aktiv: "us")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.regions.size() << " regions, home " << c.home.value_or("(no scope)"));
    declare(c.regions);
    Context ctx = c.home ? bg().withGeoScope({*c.home, {}, false}) : bg();
    auto geo = dataGeo(db(), ctx);
    EXPECT_EQ(outcome(geo), c.want);
    if (!geo) {
      // The kind must survive the wrapping that adds the region's name. A failure with a scope is
      // an unknown region, one without a scope a missing geo.
      EXPECT_TRUE(is(geo.error(), c.home ? ErrUnknownRegion : ErrNoDataGeo));
    }
  }
}

TEST_P(GeoTest, ReplicaLists) {
  declare({{"eu", true}, {"us", true}, {"ap", false}});
  // The first case shows that replicateAll wins over an unknown name. The third expects the
  // scope's order, "us" before "eu", not a sorted list. In the last, "us" passes but the inactive
  // "ap" still refuses the whole list.
  struct Case {
    GeoScope scope;
    std::string want;
  } cases[] = {
      {{"", {"nowhere"}, true}, R"(["*"])"},
      {{"eu", {}, false}, "[]"},
      {{"eu", {"us", "eu"}, false}, R"(["us","eu"])"},
      {{"eu", {"us", "ap"}, false}, R"(error: orm: Region unbekannt oder nicht aktiv: "ap")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(outcome(replicasJSON(db(), c.scope)), c.want);
    EXPECT_EQ(outcome(dataReplicas(db(), bg().withGeoScope(c.scope))), c.want);
  }
  // No scope counts as an empty one: an empty list, not an error.
  EXPECT_EQ(outcome(dataReplicas(db(), bg())), "[]");
  declare({});
  EXPECT_EQ(outcome(replicasJSON(db(), {"", {"local"}, false})), R"(["local"])");
}

TEST_P(GeoTest, PersistedRegionsKeepStatusAndCreation) {
  auto regions = [&] {
    auto rows = db().q().query(bg(),
                               "SELECT name, status, placement, topology_version, created_at "
                               "FROM tsrn_geo_regions ORDER BY name");
    // Not an ASSERT, because a fatal assertion needs a function returning void. After a failure
    // the loop below is skipped and the list stays empty.
    EXPECT_TRUE(rows) << rows.error().text();
    std::vector<std::string> out;
    while (rows && rows->next()) {
      const auto& r = rows->row();
      out.push_back(fmt::format("{} {} {} {} {}", std::get<std::string>(r[0]),
                                std::get<std::string>(r[1]), std::get<std::string>(r[2]),
                                std::get<int64_t>(r[3]), std::get<std::string>(r[4])));
    }
    return out;
  };
  ASSERT_TRUE(persistTopology(db(), bg())) << "no regions, nothing to write";
  EXPECT_TRUE(regions().empty());

  const Time t1 = Time::fromUnix(1700000000);
  declare({{"eu", true}, {"us", true}});
  // Index 0 is "eu" and 1 is "us", as declare keeps the order.
  db().topology().regionDecls[0].placement = "fsn1";
  clock_.set(t1);
  ASSERT_TRUE(persistTopology(db(), bg()));
  ASSERT_TRUE(
      db().q().exec(bg(), "UPDATE tsrn_geo_regions SET status = 'draining' WHERE name = 'us'"));
  db().topology().regionDecls[1].placement = "iad";
  // An hour on, so an overwritten created_at would read 23:13:20 instead of 22:13:20.
  clock_.set(t1.add(1h));
  ASSERT_TRUE(persistTopology(db(), bg()));
  EXPECT_EQ(regions(), (std::vector<std::string>{"eu active fsn1 1 2023-11-14T22:13:20Z",
                                                 "us draining iad 1 2023-11-14T22:13:20Z"}));

  // Without the table the first declared region, "eu", fails, and the error must name it.
  ASSERT_TRUE(db().q().exec(bg(), "DROP TABLE tsrn_geo_regions"));
  auto st = persistTopology(db(), bg());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("orm: Region eu registrieren: ")) << st.error().text();
  ASSERT_FALSE(st.error().causes().empty());
  // The database's own error stays reachable beneath the added text.
  EXPECT_NE(dbErrorInfo(st.error()), nullptr);
}

}  // namespace
}  // namespace orm
