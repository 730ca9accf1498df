/*
 * Checks when snapshots are taken, how many stay and which events go to the archive. Most tests
 * append a known number of events, run a whole worker pass and then read the snapshot, archive and
 * checkpoint tables. Because a snapshot is taken at the version an aggregate has when the pass
 * comes, the batch sizes between passes decide the expected numbers. Two tests call the snapshot
 * and archive functions directly, without a worker, to set the checkpoint by hand or to pass
 * unusual ids and tenants.
 */
#include "orm/worker/snapshot.h"

#include <gtest/gtest.h>

#include "orm/base/clock.h"
#include "orm/worker/worker_testing.h"

namespace orm {
namespace {

using testsupport::Tally;
using testsupport::TallyAdded;
using testsupport::Ticket;
using testsupport::TicketMoved;
using testsupport::TicketOpened;

// Apply does not look at the event, so Events is simply the number of events folded.
struct KeptOne : Aggregate {
  int64_t Events = 0;
  orm::Status Apply(const Event&) {
    ++Events;
    return {};
  }
  ORM_FIELDS(KeptOne, ORM_M(Events))
};

struct Aged : Aggregate {
  int64_t Events = 0;
  orm::Status Apply(const Event&) {
    ++Events;
    return {};
  }
  ORM_FIELDS(Aged, ORM_M(Events))
};

class SnapshotTest : public testsupport::WorkerTest {
 protected:
  // The handle's clock: frozen unless a test moves it.
  ManualClock clock_;
  std::vector<Option> openOptions() const override { return {WithClock(clock_)}; }

  void registerMore(DB& d) override {
    // A keep count of 0 still leaves the newest snapshot: after 300 events
    // ASingleSnapshotIsNeverArchived finds exactly {300}.
    Register<KeptOne>(d, ModelKind::EventSourced,
                      {TenantFree(), Events({E<TallyAdded>("kept.added")}),
                       [](ModelOptions& o) { o.snapshotKeepLast = 0; }});
    // With the age limit a few events are enough for a snapshot, once they are more than an hour
    // old.
    Register<Aged>(d, ModelKind::EventSourced,
                   {TenantFree(), Events({E<TallyAdded>("aged.added")}),
                    [](ModelOptions& o) { o.snapshotMaxAge = std::chrono::hours(1); }});
  }

  // Live and archived aggregate_seq bounds and counts of one aggregate.
  struct Spread {
    // MIN and MAX over no rows are NULL, which count() reports as -1, so an empty archive reads as
    // -1, -1, 0.
    int64_t liveMin, liveCount, archMin, archMax, archCount;
    bool operator==(const Spread&) const = default;
  };
  // Runs five separate queries, so the numbers belong together only while nothing else writes; the
  // tests call it between passes.
  Spread spread(const std::string& table, const ID& id) {
    const std::string live = "FROM \"" + table + "_events\" WHERE aggregate_id = ?";
    const std::string arch = "FROM \"" + table + "_events_archive\" WHERE aggregate_id = ?";
    const Args a = {id.String()};
    return {count("SELECT MIN(aggregate_seq) " + live, a), count("SELECT COUNT(*) " + live, a),
            count("SELECT MIN(aggregate_seq) " + arch, a),
            count("SELECT MAX(aggregate_seq) " + arch, a), count("SELECT COUNT(*) " + arch, a)};
  }
};

TEST_P(SnapshotTest, EveryHundredEventsKeepingTheNewestTwo) {
  Worker worker(db());
  auto t = New<Ticket>(db());
  ASSERT_TRUE(Append(*t, inA(), TicketOpened{"a"}));
  // The opening and 98 moves bring t to version 99, one short of the interval. With the 60 events
  // of the other aggregate the table holds 159, so a count over the whole table would wrongly make
  // a snapshot due.
  appendMany(*t, inA(), 98, TicketMoved{"x"});
  auto other = New<Ticket>(db());
  appendMany(*other, inA(), 60, TicketMoved{"y"});
  worker.processOnce(bg());
  EXPECT_EQ(snapshotSeqs("ticket", t->AggregateID()), std::vector<int64_t>{});

  // The steps reach versions 100, 199, 200 and 300. At 199 only 99 events lie past the snapshot at
  // 100, so nothing is added; at 300 a third snapshot arrives and the one at 100 is dropped.
  struct Step {
    int more;
    std::vector<int64_t> kept;
  } steps[] = {{1, {100}}, {99, {100}}, {1, {100, 200}}, {100, {200, 300}}};
  for (const auto& s : steps) {
    appendMany(*t, inA(), s.more, TicketMoved{"x"});
    worker.processOnce(bg());
    EXPECT_EQ(snapshotSeqs("ticket", t->AggregateID()), s.kept) << "at " << t->Version();
  }
  // Only 40 events are new since the last pass, yet 60 + 40 makes 100: the narrowed scan may pick
  // aggregates by their new events, but must count the older ones too.
  appendMany(*other, inA(), 40, TicketMoved{"y"});
  worker.processOnce(bg());
  EXPECT_EQ(snapshotSeqs("ticket", other->AggregateID()), std::vector<int64_t>{100});

  // The state restores to what the full fold gives.
  auto loaded = Load<Ticket>(inA(), db(), t->AggregateID());
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ((*loaded)->Version(), 300);
  EXPECT_EQ((*loaded)->Changes, 300);
  // Only event 1 set the title, so it has to be carried along from each snapshot to the next.
  EXPECT_EQ((*loaded)->Title, "a");
}

TEST_P(SnapshotTest, ArchivingMovesWhatLiesBelowTheSecondNewestSnapshot) {
  Worker worker(db());
  auto t = New<Tally>(db());
  for (int n : {100, 100, 50}) {
    appendMany(*t, bg(), n, TallyAdded{1});
    worker.processOnce(bg());
  }
  EXPECT_EQ(snapshotSeqs("tally", t->AggregateID()), (std::vector<int64_t>{100, 200}));
  // The second-newest snapshot is at 100, so events 1 to 100 have moved and 101 to 250, 150 of
  // them, are still live.
  EXPECT_EQ(spread("tally", t->AggregateID()), (Spread{101, 150, 1, 100, 100}));

  auto loaded = Load<Tally>(bg(), db(), t->AggregateID());
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ((*loaded)->Version(), 250);
  EXPECT_EQ((*loaded)->Sum, 250);
  int64_t seen = 0;
  // Each event is compared with the next expected number, across the border between archive and
  // live table at 100.
  ASSERT_TRUE(History(*t, bg(), [&](const CloudEvent& e) { return e.AggregateSeq == ++seen; }));
  EXPECT_EQ(seen, 250);
  // The read row still shows everything.
  EXPECT_EQ(count("SELECT sum FROM tally"), 250);
}

TEST_P(SnapshotTest, ArchivingWaitsForTheProjection) {
  auto t = New<Tally>(db());
  const Model& m = model<Tally>();
  // Without a worker the snapshots at 100 and 200 are made by hand, and no projection runs that
  // could move the checkpoint.
  for (int n : {100, 100}) {
    appendMany(*t, bg(), n, TallyAdded{1});
    ASSERT_TRUE(snapshotAggregate(db(), bg(), m, t->AggregateID().String(), ID{}));
  }
  appendMany(*t, bg(), 50, TallyAdded{1});

  ASSERT_TRUE(maybeArchive(db(), bg(), m));  // no checkpoint yet
  EXPECT_EQ(spread("tally", t->AggregateID()), (Spread{1, 250, -1, -1, 0}));
  // The lower of checkpoint and second-newest snapshot is the limit: min(40, 100) moves events 1
  // to 40 and leaves 210.
  ASSERT_TRUE(setCheckpoint(bg(), db().q(), "projection:tally", "local", 40));
  ASSERT_TRUE(maybeArchive(db(), bg(), m));
  EXPECT_EQ(spread("tally", t->AggregateID()), (Spread{41, 210, 1, 40, 40}));
  // Now min(250, 100) decides, so 60 more events join the 40 already archived.
  ASSERT_TRUE(setCheckpoint(bg(), db().q(), "projection:tally", "local", 250));
  ASSERT_TRUE(maybeArchive(db(), bg(), m));
  EXPECT_EQ(spread("tally", t->AggregateID()), (Spread{101, 150, 1, 100, 100}));
}

TEST_P(SnapshotTest, ASingleSnapshotIsNeverArchived) {
  Worker worker(db());
  auto t = New<Tally>(db());
  auto kept = New<KeptOne>(db());  // keeps one snapshot only
  struct Step {
    // Tally reaches 100, 150 and 150 again, so it has one snapshot. The other aggregate reaches
    // 100, 150 and 300, and its snapshot at 300 replaces the one at 100.
    int tally, kept;
  } steps[] = {{100, 100}, {50, 50}, {0, 150}};
  for (const auto& s : steps) {
    if (s.tally) appendMany(*t, bg(), s.tally, TallyAdded{1});
    appendMany(*kept, bg(), s.kept, TallyAdded{1});
    worker.processOnce(bg());
  }
  EXPECT_EQ(snapshotSeqs("tally", t->AggregateID()), std::vector<int64_t>{100});
  EXPECT_EQ(snapshotSeqs("kept_one", kept->AggregateID()), std::vector<int64_t>{300});
  // Both projections have passed every event, so what keeps the archives empty is the lack of a
  // second snapshot and not the checkpoint.
  EXPECT_EQ(checkpoint("projection:tally"), 150);
  EXPECT_EQ(checkpoint("projection:kept_one"), 300);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tally_events_archive"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM kept_one_events_archive"), 0);
}

TEST_P(SnapshotTest, AgeTriggerSnapshotsOldAggregatesOnce) {
  Worker worker(db());
  auto t = New<Aged>(db());
  const Time start = clock_.now();
  // The events of t are stamped two hours back, beyond the one-hour limit; those of the second
  // aggregate, appended after the clock is restored, are not.
  clock_.set(start.add(-std::chrono::hours(2)));
  appendMany(*t, bg(), 3, TallyAdded{1});
  clock_.set(start);
  auto young = New<Aged>(db());
  appendMany(*young, bg(), 3, TallyAdded{1});
  worker.processOnce(bg());
  EXPECT_EQ(snapshotSeqs("aged", t->AggregateID()), std::vector<int64_t>{3});
  EXPECT_EQ(snapshotSeqs("aged", young->AggregateID()), std::vector<int64_t>{});

  // A snapshot at the newest event is not taken again, however old it gets.
  auto taken = [&] {
    auto r = db().q().queryRow(bg(), "SELECT taken_at FROM aged_snapshots WHERE aggregate_id = ?",
                               {t->AggregateID().String()});
    return r ? std::get<std::string>((*r)[0]) : r.error().text();
  };
  const std::string first = taken();
  clock_.set(start.add(std::chrono::hours(10)));
  // No event came in, but with an age trigger the worker does not skip its scans; that is how the
  // younger aggregate, now past the limit, gets its snapshot.
  worker.processOnce(bg());
  EXPECT_EQ(taken(), first);
  EXPECT_EQ(snapshotSeqs("aged", young->AggregateID()), std::vector<int64_t>{3});
}

// A pass without new events or projection progress reads no snapshot candidates: a snapshot
// removed behind the worker's back is only made again once the aggregate moves.
TEST_P(SnapshotTest, IdlePassesSkipTheScans) {
  Worker worker(db());
  auto t = New<Tally>(db());
  appendMany(*t, bg(), 100, TallyAdded{1});
  worker.processOnce(bg());
  ASSERT_EQ(snapshotSeqs("tally", t->AggregateID()), std::vector<int64_t>{100});
  // This changes neither the highest seq nor the checkpoint, the two values the worker compares to
  // decide whether a pass can skip its scans.
  ASSERT_TRUE(db().q().exec(bg(), "DELETE FROM tally_snapshots"));
  worker.processOnce(bg());
  EXPECT_EQ(snapshotSeqs("tally", t->AggregateID()), std::vector<int64_t>{});
  appendMany(*t, bg(), 1, TallyAdded{1});
  worker.processOnce(bg());
  EXPECT_EQ(snapshotSeqs("tally", t->AggregateID()), std::vector<int64_t>{101});
  // A fresh worker knows nothing of earlier scans.
  ASSERT_TRUE(db().q().exec(bg(), "DELETE FROM tally_snapshots"));
  Worker(db()).processOnce(bg());
  EXPECT_EQ(snapshotSeqs("tally", t->AggregateID()), std::vector<int64_t>{101});
}

TEST_P(SnapshotTest, StuckProjectionDoesNotHoldBackSnapshots) {
  Worker worker(db());
  auto stuck = New<Ticket>(db());
  ASSERT_TRUE(Append(*stuck, inA(), TicketOpened{"a"}));
  // The cut-off JSON cannot be decoded, so the projection fails here in each pass. Snapshots run
  // as a separate step of the pass, which that failure does not stop.
  ASSERT_TRUE(db().q().exec(bg(), "UPDATE ticket_events SET data = '{' WHERE aggregate_id = ?",
                            {stuck->AggregateID().String()}));
  worker.processOnce(bg());
  auto busy = New<Ticket>(db());
  appendMany(*busy, inA(), 100, TicketMoved{"x"});
  worker.processOnce(bg());
  EXPECT_EQ(checkpoint("projection:ticket"), 0);
  EXPECT_EQ(snapshotSeqs("ticket", busy->AggregateID()), std::vector<int64_t>{100});
}

TEST_P(SnapshotTest, SnapshotAggregateEdges) {
  const Model& m = model<Ticket>();
  // An id without events is no error: nothing is stored and the call succeeds. A string that is no
  // id at all, as below, fails.
  EXPECT_TRUE(snapshotAggregate(db(), bg(), m, NewID().String(), SingleTenant));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ticket_snapshots"), 0);
  EXPECT_FALSE(snapshotAggregate(db(), bg(), m, "kaputt", SingleTenant));
  // Another tenant's aggregate folds to nothing.
  auto t = New<Ticket>(db());
  ASSERT_TRUE(Append(*t, inA(), TicketOpened{"a"}));
  ASSERT_TRUE(snapshotAggregate(db(), bg(), m, t->AggregateID().String(), NewID()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ticket_snapshots"), 0);
  // Taking the same version again overwrites it.
  ASSERT_TRUE(snapshotAggregate(db(), bg(), m, t->AggregateID().String(), SingleTenant));
  ASSERT_TRUE(snapshotAggregate(db(), bg(), m, t->AggregateID().String(), SingleTenant));
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM ticket_snapshots WHERE tenant_id = ?", {SingleTenant.String()}),
      1);
}

ORM_STORAGE_TESTS(SnapshotTest);

}  // namespace
}  // namespace orm
