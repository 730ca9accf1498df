/*
 * Checks what the instance functions leave in tsrn_instances and tsrn_leases. The fixture opens
 * one handle on a manual clock, so stored times can be compared as exact texts, and further
 * handles on the same database play the other instances. Rows are read back through the fixture's
 * own handle, which works even after the instance in question has closed.
 */
#include "orm/worker/instances.h"

#include <gtest/gtest.h>

#include "orm/base/clock.h"
#include "orm/migrate/systables.h"
#include "orm/sql/db.h"
#include "orm/sql/storage_testing.h"
#include "orm/worker/leases.h"

namespace orm {
namespace {

using namespace std::chrono_literals;

class InstanceTest : public testsupport::StorageTest {
 protected:
  // The handle's clock: frozen unless a test moves it.
  ManualClock clock_;
  // StorageTest::SetUp calls this when it opens the handle. TearDown resets that handle before the
  // fixture's members are destroyed, so clock_ outlives it.
  std::vector<Option> openOptions() const override { return {WithClock(clock_)}; }

  void SetUp() override {
    StorageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(bootstrapSystemTables(db(), bg()));
  }

  // Opens a second handle without clock_, so it does not follow the manual clock. On failure it
  // returns null, which callers have to check before using it.
  std::unique_ptr<DB> other() {
    auto d = database().open();
    EXPECT_TRUE(d) << d.error().text();
    return d ? std::move(*d) : nullptr;
  }

  // The instance's row as "column=value" texts, empty when it has none.
  std::vector<std::string> row(const DB& of) {
    auto rows = db().q().query(
        bg(),
        "SELECT hostname, geo, migration_role, app_version, schema_version, started_at, "
        "last_heartbeat FROM tsrn_instances WHERE instance_id = ?",
        {of.instanceID().String()});
    EXPECT_TRUE(rows) << rows.error().text();
    std::vector<std::string> out;
    // A failed query also gives an empty result, but the expectation above has already recorded
    // the failure.
    if (!rows || !rows->next()) return out;
    // The names must stand in the order of the SELECT list, because values are paired with them by
    // index.
    const char* names[] = {"hostname",       "geo",        "migration_role", "app_version",
                           "schema_version", "started_at", "last_heartbeat"};
    for (size_t i = 0; i < std::size(names); ++i) {
      const Value& v = rows->row()[i];
      std::string text = std::holds_alternative<int64_t>(v) ? std::to_string(std::get<int64_t>(v))
                                                            : std::get<std::string>(v);
      out.push_back(std::string(names[i]) + "=" + text);
    }
    return out;
  }

  // Returns -1 when the query fails, a value no count can equal, so the caller's comparison fails
  // too.
  int64_t leasesOf(const DB& of) {
    auto r = db().q().queryRow(bg(), "SELECT COUNT(*) FROM tsrn_leases WHERE holder = ?",
                               {of.instanceID().String()});
    EXPECT_TRUE(r) << r.error().text();
    return r ? std::get<int64_t>((*r)[0]) : -1;
  }
};

ORM_STORAGE_TESTS(InstanceTest);

TEST_P(InstanceTest, RegisteringAgainKeepsTheStart) {
  // The second argument is in nanoseconds: 5000 gives the .000005 in the expected texts. Adding 90
  // seconds moves 22:13:20 to 22:14:50.
  const Time t1 = Time::fromUnix(1700000000, 5000);
  const Time t2 = t1.add(90s);
  clock_.set(t1);
  ASSERT_TRUE(registerInstance(db(), bg()));
  EXPECT_EQ(row(db()),
            (std::vector<std::string>{"hostname=" + db().hostname(), "geo=local",
                                      "migration_role=0", "app_version=", "schema_version=1",
                                      "started_at=2023-11-14T22:13:20.000005Z",
                                      "last_heartbeat=2023-11-14T22:13:20.000005Z"}));

  // Version and schema change between the two calls, so the second row shows which columns a
  // repeated registration overwrites and that started_at is not among them.
  detail::testOptions(db()).appVersion = "2.0 (Build 7)";
  SchemaVersion(db(), 2);
  clock_.set(t2);
  ASSERT_TRUE(registerInstance(db(), bg()));
  EXPECT_EQ(row(db()),
            (std::vector<std::string>{"hostname=" + db().hostname(), "geo=local",
                                      "migration_role=0", "app_version=2.0 (Build 7)",
                                      "schema_version=2", "started_at=2023-11-14T22:13:20.000005Z",
                                      "last_heartbeat=2023-11-14T22:14:50.000005Z"}));
}

TEST_P(InstanceTest, HeartbeatMovesOnlyTheLastBeat) {
  const Time t1 = Time::fromUnix(1700000000);
  clock_.set(t1);
  ASSERT_TRUE(registerInstance(db(), bg()));
  clock_.set(t1.add(5s));
  ASSERT_TRUE(heartbeat(db(), bg()));
  auto r = row(db());
  // Guards the indexes below: row returns an empty vector when the instance has no row.
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r[5], "started_at=2023-11-14T22:13:20Z");
  EXPECT_EQ(r[6], "last_heartbeat=2023-11-14T22:13:25Z");

  auto b = other();
  ASSERT_TRUE(b);
  EXPECT_TRUE(heartbeat(*b, bg())) << "an instance without a row is no error";
  EXPECT_TRUE(row(*b).empty());
}

TEST_P(InstanceTest, DeregisteringRemovesOnlyOwnRowAndLeases) {
  auto b = other();
  ASSERT_TRUE(b);
  // Both instances are registered and hold leases, so a delete that ignored the instance ID would
  // show in the counts for b.
  for (DB* d : {&db(), b.get()}) ASSERT_TRUE(registerInstance(*d, bg()));
  ASSERT_TRUE(acquireLease(db(), bg(), "worker:es:doc", 15s).value_or(false));
  ASSERT_TRUE(acquireLease(db(), bg(), "migration", 30s).value_or(false));
  ASSERT_TRUE(acquireLease(*b, bg(), "worker:view:stats", 15s).value_or(false));

  deregisterInstance(db(), bg());
  EXPECT_TRUE(row(db()).empty());
  EXPECT_EQ(leasesOf(db()), 0);
  EXPECT_FALSE(row(*b).empty());
  EXPECT_EQ(leasesOf(*b), 1);
}

TEST_P(InstanceTest, CloseDeregistersOnlyAfterMigrate) {
  for (bool migrated : {false, true}) {
    SCOPED_TRACE(migrated ? "migrated" : "migration failed");
    auto b = other();
    ASSERT_TRUE(b);
    const DB& closed = *b;
    ASSERT_TRUE(registerInstance(*b, bg()));
    ASSERT_TRUE(acquireLease(*b, bg(), "migration", 30s).value_or(false));
    ASSERT_TRUE(removeInstanceOnClose(*b));
    // Set after the hook is installed, because removeInstanceOnClose returns without adding one on
    // a handle already marked as migrated.
    detail::setMigrated(*b, migrated);
    ASSERT_TRUE(b->Close());
    // The DB object still exists after Close, so its instance ID can be used to look for the row.
    // It must be gone in the migrated round and still there in the other.
    EXPECT_EQ(row(closed).empty(), migrated);
    EXPECT_EQ(leasesOf(closed), migrated ? 0 : 1);
    // The unmigrated round leaves a lease on "migration" behind. Without this delete the next
    // round's instance would find it live and fail to acquire it.
    ASSERT_TRUE(db().q().exec(bg(), "DELETE FROM tsrn_leases"));
  }
}

}  // namespace
}  // namespace orm
