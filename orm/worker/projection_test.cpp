/*
 * Runs projection passes against a database and compares the read rows and checkpoints they leave
 * behind. The tests append events or edit the tables with SQL, then start a pass by hand through
 * Worker, processProjection or projectAggregate, so they decide exactly what lies between two
 * passes. Checkpoints are looked up by consumer name, "projection:" plus the model's table, and by
 * geo. The tests are parameterized, and one expectation depends on whether the backend is SQLite.
 */
#include "orm/worker/projection.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "orm/worker/instances.h"
#include "orm/worker/worker_testing.h"

namespace orm {
namespace {

using testsupport::Tally;
using testsupport::TallyAdded;
using testsupport::Ticket;
using testsupport::TicketMoved;
using testsupport::TicketOpened;

class ProjectionTest : public testsupport::WorkerTest {
 protected:
  struct ReadRow {
    std::string state;
    int64_t changes = 0;
    int64_t seq = 0;
    std::string tenant;
  };
  // Gives nullopt when the row is missing, which tests use to assert that nothing was projected;
  // any other query error fails the test as well. The row found is also expected to belong to geo
  // "local".
  std::optional<ReadRow> ticketRow(const ID& id) {
    auto r = db().q().queryRow(
        bg(), "SELECT state, changes, aggregate_seq, tenant_id, geo FROM ticket WHERE id = ?",
        {id.String()});
    if (!r) {
      EXPECT_TRUE(is(r.error(), ErrNoRows)) << r.error().text();
      return std::nullopt;
    }
    EXPECT_EQ(std::get<std::string>((*r)[4]), "local");
    return ReadRow{std::get<std::string>((*r)[0]), std::get<int64_t>((*r)[1]),
                   std::get<int64_t>((*r)[2]), std::get<std::string>((*r)[3])};
  }
  // Makes the stored payloads of an aggregate unreadable, or readable again.
  void setData(const ID& id, const std::string& data) {
    // Overwrites the data of every event of the aggregate, so it suits aggregates with a single
    // event. A failing ASSERT_TRUE leaves only this helper; the calling test runs on.
    ASSERT_TRUE(db().q().exec(bg(), "UPDATE ticket_events SET data = ? WHERE aggregate_id = ?",
                              {data, id.String()}));
  }
};

TEST_P(ProjectionTest, AppendsBetweenPassesFoldIntoOneRow) {
  Worker worker(db());
  auto t = New<Ticket>(db());
  ASSERT_TRUE(Append(*t, inA(), TicketOpened{"Drucker"}));
  ASSERT_TRUE(Append(*t, inA(), TicketMoved{"working"}));
  ASSERT_TRUE(Append(*t, inA(), TicketMoved{"closed"}));
  auto tally = New<Tally>(db());
  // Two events in one Append: the sum becomes 5 + 7 = 12 and the checkpoint 2, counted apart from
  // the three ticket events.
  ASSERT_TRUE(Append(*tally, bg(), TallyAdded{5}, TallyAdded{7}));

  worker.processOnce(bg());
  auto row = ticketRow(t->AggregateID());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, "closed");
  EXPECT_EQ(row->changes, 3);
  EXPECT_EQ(row->seq, 3);
  EXPECT_EQ(row->tenant, SingleTenant.String());
  EXPECT_EQ(checkpoint("projection:ticket"), 3);
  EXPECT_EQ(count("SELECT sum FROM tally WHERE id = ?", {tally->AggregateID().String()}), 12);
  EXPECT_EQ(checkpoint("projection:tally"), 2);

  // A pass without new events changes nothing; the next event refolds the row.
  worker.processOnce(bg());
  ASSERT_TRUE(Append(*t, inA(), TicketMoved{"reopened"}));
  worker.processOnce(bg());
  row = ticketRow(t->AggregateID());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, "reopened");
  EXPECT_EQ(row->seq, 4);
  EXPECT_EQ(checkpoint("projection:ticket"), 4);
}

// The undecodable event has seq 2, between the two events of the good aggregate at 1 and 3, so all
// three fall into one batch.
TEST_P(ProjectionTest, UndecodableEventHoldsBackItsWholeBatch) {
  Worker worker(db());
  auto good = New<Ticket>(db());
  auto bad = New<Ticket>(db());
  ASSERT_TRUE(Append(*good, inA(), TicketOpened{"a"}));
  ASSERT_TRUE(Append(*bad, inA(), TicketOpened{"b"}));
  ASSERT_TRUE(Append(*good, inA(), TicketMoved{"done"}));
  setData(bad->AggregateID(), R"({"Title":)");

  worker.processOnce(bg());
  // The good aggregate comes first in the batch, so its upsert has already run when the bad one
  // fails. Its row is missing because both share a transaction that is rolled back.
  EXPECT_FALSE(ticketRow(good->AggregateID()));
  EXPECT_FALSE(ticketRow(bad->AggregateID()));
  EXPECT_EQ(checkpoint("projection:ticket"), 0);

  // The checkpoint stayed at 0, so repairing the payload is enough for the next pass to read all
  // three events again.
  setData(bad->AggregateID(), R"({"Title":"b"})");
  worker.processOnce(bg());
  auto g = ticketRow(good->AggregateID());
  auto b = ticketRow(bad->AggregateID());
  ASSERT_TRUE(g && b);
  EXPECT_EQ(g->state, "done");
  // aggregate_seq counts within one aggregate, the checkpoint across the geo: 1 here against 3
  // below.
  EXPECT_EQ(b->seq, 1);
  EXPECT_EQ(checkpoint("projection:ticket"), 3);
}

TEST_P(ProjectionTest, AFailingGeoDoesNotHoldBackTheOthers) {
  auto local = New<Ticket>(db());
  // This has to be the only event in the table, since the INSERT ... SELECT below adds one row for
  // each row it reads.
  ASSERT_TRUE(Append(*local, inA(), TicketOpened{"here"}));
  // An aggregate of another geo whose only event cannot be decoded.
  ASSERT_TRUE(db().q().exec(
      bg(),
      "INSERT INTO ticket_events (aggregate_id, aggregate_seq, tenant_id, geo, seq, event_id, "
      "occurred_at, type_id, data) SELECT ?, 1, tenant_id, 'eu', 1, ?, occurred_at, type_id, "
      "'{' FROM ticket_events",
      {NewID().String(), NewID().String()}));
  auto geos = eventGeos(db(), bg(), model<Ticket>());
  ASSERT_TRUE(geos);
  // Compared as sets, so the test does not depend on the order of the geos.
  EXPECT_EQ(std::set<std::string>(geos->begin(), geos->end()),
            (std::set<std::string>{"eu", "local"}));

  // Called directly because the returned status matters here. eventGeos lists eu before local, so
  // the failure comes first and local must still be projected after it.
  auto st = processProjection(db(), bg(), model<Ticket>());
  EXPECT_FALSE(st);
  EXPECT_TRUE(ticketRow(local->AggregateID()));
  EXPECT_EQ(checkpoint("projection:ticket"), 1);
  EXPECT_EQ(checkpoint("projection:ticket", "eu"), 0);
}

TEST_P(ProjectionTest, GeosIncludeArchivedEvents) {
  auto t = New<Ticket>(db());
  ASSERT_TRUE(Append(*t, inA(), TicketOpened{"a"}));
  ASSERT_TRUE(db().q().exec(bg(), "INSERT INTO ticket_events_archive SELECT * FROM ticket_events"));
  ASSERT_TRUE(db().q().exec(bg(), "UPDATE ticket_events_archive SET geo = 'eu'"));
  // With the live table empty, "eu" can only come from the archive.
  ASSERT_TRUE(db().q().exec(bg(), "DELETE FROM ticket_events"));
  auto geos = eventGeos(db(), bg(), model<Ticket>());
  ASSERT_TRUE(geos) << geos.error().text();
  EXPECT_EQ(*geos, std::vector<std::string>{"eu"});
  // A model without events gives an empty list, not an error.
  auto none = eventGeos(db(), bg(), model<Tally>());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_P(ProjectionTest, StaleWritesNeverMoveProgressBack) {
  ASSERT_TRUE(setCheckpoint(bg(), db().q(), "projection:ticket", "local", 5));
  // Setting a lower checkpoint succeeds but has no effect: 3 after 5 leaves 5, while 8 moves it
  // on.
  ASSERT_TRUE(setCheckpoint(bg(), db().q(), "projection:ticket", "local", 3));
  EXPECT_EQ(checkpoint("projection:ticket"), 5);
  ASSERT_TRUE(setCheckpoint(bg(), db().q(), "projection:ticket", "local", 8));
  EXPECT_EQ(checkpoint("projection:ticket"), 8);

  // A fold that is older than the stored row (it raced a newer pass) leaves the row alone.
  auto t = New<Ticket>(db());
  ASSERT_TRUE(Append(*t, inA(), TicketOpened{"a"}, TicketMoved{"b"}));
  const std::string id = t->AggregateID().String();
  ASSERT_TRUE(projectAggregate(db(), bg(), db().q(), model<Ticket>(), id, SingleTenant, "local"));
  // Makes the stored row look newer than its events. The refold below reaches version 2, and as 2
  // >= 9 is false the upsert leaves the row alone.
  ASSERT_TRUE(db().q().exec(bg(), "UPDATE ticket SET state = 'newer', aggregate_seq = 9"));
  ASSERT_TRUE(projectAggregate(db(), bg(), db().q(), model<Ticket>(), id, SingleTenant, "local"));
  EXPECT_EQ(ticketRow(t->AggregateID())->state, "newer");

  // An aggregate without events writes nothing; a bad ID is an error.
  ASSERT_TRUE(projectAggregate(db(), bg(), db().q(), model<Ticket>(), NewID().String(),
                               SingleTenant, "local"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ticket"), 1);
  // The text fails in ParseID, before anything is folded.
  EXPECT_FALSE(
      projectAggregate(db(), bg(), db().q(), model<Ticket>(), "kaputt", SingleTenant, "local"));
}

TEST_P(ProjectionTest, WaitForProjection) {
  auto t = New<Ticket>(db());
  auto pos = Append(*t, inA(), TicketOpened{"a"}, TicketMoved{"b"});
  ASSERT_TRUE(pos);
  const Model& m = model<Ticket>();
  // Stopped before its first use, so a wait that checked this context would fail.
  auto [cancelled, stop] = bg().withCancel();
  stop->request_stop();

  // Nothing to wait for: no read at all, so even a cancelled context succeeds.
  EXPECT_TRUE(waitForProjection(db(), cancelled, m, Position{}, Duration::zero()));
  // Ahead of the projection: one read, then the time-out.
  auto late = waitForProjection(db(), bg(), m, *pos, Duration::zero());
  ASSERT_FALSE(late);
  EXPECT_TRUE(is(late.error(), ErrWaitTimeout));
  EXPECT_EQ(late.error().text(), "orm: WaitFor-Frist abgelaufen");
  // The context ends before the projection gets there.
  auto ended = waitForProjection(db(), bg().withTimeout(std::chrono::milliseconds(20)), m, *pos,
                                 std::chrono::hours(1));
  // The wait may last an hour but the context ends after 20 ms, so the error must be the context's
  // and not ErrWaitTimeout.
  ASSERT_FALSE(ended);
  EXPECT_TRUE(is(ended.error(), ErrDeadlineExceeded)) << ended.error().text();

  // Load reaches it through its wait option, and loads only once the projection is there.
  auto early = Load<Ticket>(inA(), db(), t->AggregateID(), WaitFor(*pos, Duration::zero()));
  ASSERT_FALSE(early);
  EXPECT_TRUE(is(early.error(), ErrWaitTimeout)) << early.error().text();

  Worker(db()).processOnce(bg());
  // The pass has brought the checkpoint to 2, so even a zero time limit is enough.
  EXPECT_TRUE(waitForProjection(db(), bg(), m, *pos, Duration::zero()));
  auto loaded = Load<Ticket>(inA(), db(), t->AggregateID(), WaitFor(*pos, Duration::zero()));
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ((*loaded)->Version(), 2);
  // A geo the projection has never seen counts as 0.
  Position elsewhere{{{"local", 2}, {"eu", 1}}};
  // local has reached its 2, so the time-out is due to eu alone, where 0 is below 1.
  EXPECT_TRUE(
      is(waitForProjection(db(), bg(), m, elsewhere, Duration::zero()).error(), ErrWaitTimeout));
}

TEST_P(ProjectionTest, NothingBeforeMigrateNotEvenTheHeartbeat) {
  auto fresh = testsupport::TestDatabase::create(backend());
  ASSERT_TRUE(fresh);
  auto other = (*fresh)->open();
  ASSERT_TRUE(other);
  // The models are registered but no table has been created for them.
  registerModels(**other);
  Worker(**other).processOnce(bg());
  if (onSQLite()) {
    // A file at this path would show that the pass had touched the database.
    EXPECT_FALSE(std::filesystem::exists((*fresh)->path()));
  } else {
    auto n = (*other)->q().queryRow(
        bg(),
        "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema()");
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(std::get<int64_t>((*n)[0]), 0);
  }
}

TEST_P(ProjectionTest, FirstPassRefreshesTheHeartbeat) {
  ASSERT_TRUE(db().q().exec(bg(), "UPDATE tsrn_instances SET last_heartbeat = 'old'"));
  Worker(db()).processOnce(bg());
  EXPECT_EQ(count("SELECT COUNT(*) FROM tsrn_instances WHERE last_heartbeat = 'old'"), 0);
  // Exactly one instance may be listed, so a heartbeat written as an additional row would fail
  // here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tsrn_instances"), 1);
}

// Bodies written with TEST_P run only for a suite that is instantiated with parameters.
ORM_STORAGE_TESTS(ProjectionTest);

}  // namespace
}  // namespace orm
