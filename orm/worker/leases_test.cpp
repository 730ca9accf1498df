/*
 * Tests leases from single calls up to real races between instances. The table-driven test writes
 * lease rows by hand and fixes the clock to check each starting state, while the two concurrent
 * tests use handles without the manual clock and therefore build their expiry times from
 * Time::now(). put and get bypass the lease functions, so expectations are checked against the
 * stored row and not against what acquireLease reports.
 */
#include "orm/worker/leases.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "orm/base/clock.h"
#include "orm/migrate/systables.h"
#include "orm/sql/db.h"
#include "orm/sql/storage_testing.h"
#include "orm/worker/instances.h"

namespace orm {
namespace {

using namespace std::chrono_literals;

// Carries a quarter second, so the expiry comparisons also pass through fractional seconds in the
// stored text.
const Time t0 = Time::fromUnix(1700000000, 250000000);

struct Lease {
  std::string holder;
  int64_t token = 0;
  std::string expires;
  friend bool operator==(const Lease&, const Lease&) = default;
};

// GoogleTest finds this by argument-dependent lookup and prints the fields when a comparison of
// leases fails.
void PrintTo(const Lease& l, std::ostream* os) {
  *os << "{" << l.holder << ", " << l.token << ", " << l.expires << "}";
}

class LeaseTest : public testsupport::StorageTest {
 protected:
  // The handle's clock: frozen unless a test moves it.
  ManualClock clock_;
  // Gives the fixture's handle the manual clock; handles from other() get it only if a test passes
  // it in.
  std::vector<Option> openOptions() const override { return {WithClock(clock_)}; }

  void SetUp() override {
    StorageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(bootstrapSystemTables(db(), bg()));
  }

  // Another instance on the same database.
  std::unique_ptr<DB> other(std::vector<Option> opts = {}) {
    auto d = database().open(std::move(opts));
    EXPECT_TRUE(d) << d.error().text();
    return d ? std::move(*d) : nullptr;
  }

  // Deletes the name first, so a lease left from earlier cannot collide with the insert. The
  // assertions end put alone, not the calling test.
  void put(std::string_view name, const Lease& l) {
    ASSERT_TRUE(db().q().exec(bg(), "DELETE FROM tsrn_leases WHERE name = ?", {std::string(name)}));
    auto r = db().q().exec(
        bg(),
        "INSERT INTO tsrn_leases (name, holder, fencing_token, expires_at) VALUES (?, ?, ?, ?)",
        {std::string(name), l.holder, l.token, l.expires});
    ASSERT_TRUE(r) << r.error().text();
  }

  std::optional<Lease> get(std::string_view name) {
    auto row = db().q().queryRow(
        bg(), "SELECT holder, fencing_token, expires_at FROM tsrn_leases WHERE name = ?",
        {std::string(name)});
    // A missing row is a normal answer and gives nullopt. Any other error gives nullopt too, but
    // is recorded as a failure first.
    if (!row) {
      EXPECT_TRUE(is(row.error(), ErrNoRows)) << row.error().text();
      return std::nullopt;
    }
    return Lease{std::get<std::string>((*row)[0]), std::get<int64_t>((*row)[1]),
                 std::get<std::string>((*row)[2])};
  }
};

ORM_STORAGE_TESTS(LeaseTest);

TEST_P(LeaseTest, AcquiresByTheStateOfTheRow) {
  auto b = other();
  ASSERT_TRUE(b);
  const std::string self = db().instanceID().String();
  const std::string them = b->instanceID().String();
  const std::string later = t0.add(3s).storedText();
  const std::string earlier = t0.add(-3s).storedText();
  const std::string until = t0.add(15s).storedText();

  // A renewal keeps the fencing token at 4, even when the own lease had expired, while a take-over
  // raises it to 5. A foreign lease counts as live only if it expires strictly after now, so one
  // expiring exactly at t0 is taken over, as is one whose expiry cannot be parsed.
  struct Case {
    const char* name;
    std::optional<Lease> before;
    bool held;
    Lease after;
  } cases[] = {
      {"absent", std::nullopt, true, {self, 1, until}},
      {"own live", Lease{self, 4, later}, true, {self, 4, until}},
      {"own expired", Lease{self, 4, earlier}, true, {self, 4, until}},
      {"other's live", Lease{them, 4, later}, false, {them, 4, later}},
      {"other's expired", Lease{them, 4, earlier}, true, {self, 5, until}},
      {"other's expiring now", Lease{them, 4, t0.storedText()}, true, {self, 5, until}},
      {"other's unparsable expiry", Lease{them, 4, "soon"}, true, {self, 5, until}},
  };
  clock_.set(t0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty table, so the "absent" case and the token values do not
    // depend on the case before.
    ASSERT_TRUE(db().q().exec(bg(), "DELETE FROM tsrn_leases"));
    if (c.before) put("job", *c.before);
    auto held = acquireLease(db(), bg(), "job", 15s);
    ASSERT_TRUE(held) << held.error().text();
    EXPECT_EQ(*held, c.held);
    EXPECT_EQ(get("job"), c.after);
  }
}

TEST_P(LeaseTest, ReleaseLeavesAnotherHoldersLease) {
  auto b = other();
  ASSERT_TRUE(b);
  ASSERT_TRUE(acquireLease(*b, bg(), "migration", 30s).value_or(false));
  // The DELETE also names the holder, so this call matches no row and b keeps its lease.
  releaseLease(db(), bg(), "migration");
  ASSERT_TRUE(get("migration"));
  EXPECT_EQ(get("migration")->holder, b->instanceID().String());

  releaseLease(*b, bg(), "migration");
  EXPECT_FALSE(get("migration"));
  EXPECT_TRUE(acquireLease(db(), bg(), "migration", 30s).value_or(false));
  // Releasing deleted the row together with its token, so the new lease is a fresh insert and
  // counts from 1 again.
  EXPECT_EQ(get("migration")->token, 1);
}

// Many instances race for one lease; whatever the interleaving, exactly one ends up holding it.
TEST_P(LeaseTest, RacingInstancesYieldOneHolder) {
  constexpr int kInstances = 6;
  constexpr int kRounds = 12;
  std::vector<std::unique_ptr<DB>> dbs;
  for (int i = 0; i < kInstances; ++i) {
    dbs.push_back(other());
    ASSERT_TRUE(dbs.back());
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Odd rounds race for an expired lease (take-over), even ones for an absent lease (insert).
    const bool expired = round % 2 == 1;
    ASSERT_TRUE(db().q().exec(bg(), "DELETE FROM tsrn_leases"));
    // The token differs per round: in round 3 the expired row holds 13, so the winner must store
    // 14, which the last check expects as 11 + round.
    if (expired) put("worker:es:doc", {"gone", 10 + round, Time::now().add(-1s).storedText()});

    // Holds the threads back until all six have arrived, so their acquisitions overlap as far as
    // possible.
    std::latch start(kInstances);
    std::vector<std::future<Result<bool>>> results;
    for (auto& d : dbs)
      results.push_back(std::async(std::launch::async, [&start, &d] {
        // The captured reference to d stays valid because dbs is not changed while the threads
        // run, and the results are collected before the round ends.
        start.arrive_and_wait();
        return acquireLease(*d, Context::Background(), "worker:es:doc", 60s);
      }));
    std::vector<std::string> holders;
    for (int i = 0; i < kInstances; ++i) {
      auto held = results[i].get();
      // An instance that lost the race for the insert sees the unique violation; one that lost
      // a take-over sees no error.
      if (expired) {
        EXPECT_TRUE(held) << held.error().text();
      }
      // Results stand in the order of dbs, so index i leads back to the instance that reported
      // success.
      if (held && *held) holders.push_back(dbs[i]->instanceID().String());
    }
    ASSERT_EQ(holders.size(), 1u);
    auto row = get("worker:es:doc");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->holder, holders[0]);
    EXPECT_EQ(row->token, expired ? 11 + round : 1);
  }
}

// A take-over must not succeed when the holder renews between the contender's read and its
// update: the row no longer is what the contender judged expired.
TEST_P(LeaseTest, TakeOverLosesToARenewalInFlight) {
  if (onSQLite()) GTEST_SKIP() << "SQLite serialises the whole acquisition";
  // The unique application name lets the watcher pick out the contender's connection in
  // pg_stat_activity.
  const std::string app = "lease-" + NewID().String();
  auto c = Open(Postgres(database().dsn() + " application_name='" + app + "'"));
  ASSERT_TRUE(c) << c.error().text();
  auto watcher = other();
  ASSERT_TRUE(watcher);
  const std::string self = db().instanceID().String();
  const std::string expired = Time::now().add(-1s).storedText();
  const std::string renewed = Time::now().add(1h).storedText();
  // The lease belongs to the fixture's handle and is already expired, so the contender, reading
  // before the renewal commits, decides on a take-over.
  put("job", {self, 3, expired});

  // These fix the order of the two threads: renewing reports that the row has been updated, and
  // commit keeps the transaction open until the test lets it go.
  std::promise<void> renewing, commit;
  auto holder = std::async(std::launch::async, [&] {
    return db().Tx(Context::Background(), [&](Tx& tx) -> Status {
      // Written as a plain UPDATE, because acquireLease would commit by itself and leave no moment
      // to hold the row lock.
      auto r = tx.q().exec(Context::Background(),
                           "UPDATE tsrn_leases SET expires_at = ? WHERE name = 'job'", {renewed});
      if (!r) return fail(r.error());
      renewing.set_value();
      commit.get_future().wait();
      return {};
    });
  });
  renewing.get_future().wait();
  auto contender = std::async(std::launch::async,
                              [&] { return acquireLease(**c, Context::Background(), "job", 15s); });
  // Wait until the contender's take-over waits for the renewal's row lock (or it has ended).
  while (contender.wait_for(0s) != std::future_status::ready) {
    auto row = watcher->q().queryRow(bg(),
                                     "SELECT COUNT(*) FROM pg_stat_activity WHERE application_name "
                                     "= ? AND wait_event_type = 'Lock'",
                                     {app});
    ASSERT_TRUE(row) << row.error().text();
    // One waiting connection is enough: the contender has read the old row and is now blocked in
    // its update.
    if (std::get<int64_t>((*row)[0]) > 0) break;
    std::this_thread::sleep_for(2ms);
  }
  commit.set_value();
  ASSERT_TRUE(holder.get());
  auto held = contender.get();
  ASSERT_TRUE(held) << held.error().text();
  // The take-over's WHERE still names the expired expires_at. After the commit the row holds the
  // renewed one, so no row changes and the answer is false, with token 3 unchanged.
  EXPECT_FALSE(*held);
  EXPECT_EQ(get("job"), (Lease{self, 3, renewed}));
}

}  // namespace
}  // namespace orm
