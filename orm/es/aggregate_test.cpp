/*
 * Exercises the event store against real databases: appending, loading, folding, watching and
 * walking the history of event-sourced records. The fixture registers the Story aggregate,
 * migrates and creates a second tenant; registration has to precede the migration, and both have
 * to precede the first append. The tests then append payload records and check the outcome on the
 * in-memory record, on a freshly loaded one and with plain SQL on the story tables. Wrappers
 * around a handle or queryer count statements or slip work in between two reads, and a trigger
 * makes inserts fail, which makes refusals, paging, races and retries observable.
 */
#include "orm/es/aggregate.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <thread>

#include "orm/crud/repo_core.h"
#include "orm/crud/repo_testing.h"
#include "orm/es/eventtypes.h"
#include "orm/migrate/migrate.h"

namespace orm {
namespace {

using testsupport::CountingHandle;
using testsupport::StorageTest;

// The optional list lets the JSON tests tell null from empty: nullopt is stored as null, an empty
// vector as []. A default Time is stored as 0001-01-01T00:00:00Z.
struct Opened {
  std::string Title;
  std::optional<std::vector<std::string>> Tags;
  Time At;
  ORM_FIELDS(Opened, ORM_M(Title), ORM_M(Tags), ORM_M(At))
};
struct Retitled {
  std::string Title;
  ORM_FIELDS(Retitled, ORM_M(Title))
};
// Appears in no Events list, so an append of it is refused as undeclared.
struct Unknown {
  int64_t N = 0;
  ORM_FIELDS(Unknown, ORM_M(N))
};

// Its fields show how a record was built. Changes is part of the snapshot state and so counts
// events across a restore, while Seqs lists just the events applied to this very object.
struct Story : Aggregate {
  std::string Title;
  int64_t Changes = 0;
  std::vector<int64_t> Seqs;
  // Counter and Seqs change for every event, whatever its type, so a skipped or doubly applied
  // event shows up even when the title comes out right.
  Status Apply(const Event& e) {
    if (auto* p = e.as<Opened>()) Title = p->Title;
    if (auto* p = e.as<Retitled>()) Title = p->Title;
    ++Changes;
    Seqs.push_back(e.Seq);
    return {};
  }
  // Seqs stays out of the snapshot state: a record restored at 2 and folded up to 5 has Changes 5
  // but Seqs {3, 4, 5}.
  ORM_FIELDS(Story, ORM_M(Title), ORM_M(Changes), ORM_FJ(Seqs, "-", "-"))
};

// Each test starts with a migrated Story model and two live tenants, SingleTenant and tenantB.
class EventStoreTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // A skip or fatal failure in the base SetUp merely returns from that function, so without this
    // check the code below would go on with a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    // Migrate creates the tables of the registered models, so Story must be known before it runs.
    Register<Story>(db(), ModelKind::EventSourced,
                    {Events({E<Opened>("story.opened"), E<Retitled>("story.retitled")})});
    auto st = Migrate(db(), bg());
    ASSERT_TRUE(st) << st.error().text();
    auto b = db().tenants().Create(bg(), TenantRecord{.Name = "b"});
    ASSERT_TRUE(b);
    tenantB = b->ID;
  }
  // bg() by itself carries no tenant, and event operations refuse such a context with ErrNoTenant.
  Context inA() const { return WithTenant(bg(), SingleTenant); }
  // A failed query is reported and yields -1, which no COUNT can equal, so the caller's comparison
  // fails as well.
  int64_t count(std::string_view sql) {
    auto r = db().q().queryRow(bg(), sql);
    EXPECT_TRUE(r) << r.error().text();
    return r ? std::get<int64_t>((*r)[0]) : -1;
  }
  ID tenantB;
};

// Two payloads in one call take 1 and 2 in both sequences. A second aggregate starts over at
// version 1, while the geo-wide seq goes on to 3.
TEST_P(EventStoreTest, AppendAssignsSequencesAndApplies) {
  auto s = New<Story>(db());
  EXPECT_FALSE(s->AggregateID().IsZero());
  auto pos = Append(*s, inA(), Opened{"eins", std::nullopt, Time::fromUnix(1)}, Retitled{"zwei"});
  ASSERT_TRUE(pos) << pos.error().text();
  // The position names the last seq written for the geo, here 2, not the first.
  EXPECT_EQ(pos->seqs, (std::map<std::string, int64_t>{{"local", 2}}));
  EXPECT_EQ(s->Version(), 2);
  EXPECT_EQ(s->Title, "zwei");
  EXPECT_EQ(s->Seqs, (std::vector<int64_t>{1, 2}));

  auto rows = db().q().query(bg(),
                             "SELECT aggregate_seq, seq, occurred_at, data, tenant_id FROM "
                             "\"story_events\" ORDER BY seq");
  ASSERT_TRUE(rows);
  std::vector<std::string> occurred;
  int64_t i = 0;
  while (rows->next()) {
    ++i;
    EXPECT_EQ(std::get<int64_t>((*rows)[0]), i);
    EXPECT_EQ(std::get<int64_t>((*rows)[1]), i);
    occurred.push_back(std::get<std::string>((*rows)[2]));
    EXPECT_EQ(std::get<std::string>((*rows)[4]), SingleTenant.String());
    if (i == 1) {
      // Members are written in the order of ORM_FIELDS, and the unset list appears as null instead
      // of being left out.
      EXPECT_EQ(std::get<std::string>((*rows)[3]),
                R"({"Title":"eins","Tags":null,"At":"1970-01-01T00:00:01Z"})");
    }
  }
  // The row checks sit inside the loop and would pass on an empty result; this proves that both
  // rows were seen.
  EXPECT_EQ(i, 2);
  // Events of one Append share a single occurred_at.
  EXPECT_EQ(occurred[0], occurred[1]);

  auto other = New<Story>(db());
  pos = Append(*other, inA(), Opened{"drei", std::vector<std::string>{}, {}});
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->seqs.at("local"), 3);
  EXPECT_EQ(other->Version(), 1);
}

// Three events meet a queue of two: the newest is dropped, and the append still succeeds.
TEST_P(EventStoreTest, WatchersGetAppendedEventsUntilFull) {
  auto w = Watch<Story>(db(), 2);
  auto s = New<Story>(db());
  ASSERT_TRUE(Append(*s, inA(), Opened{"a", {}, {}}, Retitled{"b"}, Retitled{"c"}));
  auto first = w->poll();
  ASSERT_TRUE(first);
  // The name declared as story.opened reaches watchers as orm.story.opened.v1.
  EXPECT_EQ(first->Type, "orm.story.opened.v1");
  EXPECT_EQ(first->Sequence, 1);
  EXPECT_EQ(first->AggregateSeq, 1);
  EXPECT_EQ(first->Tenant, SingleTenant);
  EXPECT_EQ(first->Data, R"({"Title":"a","Tags":null,"At":"0001-01-01T00:00:00Z"})");
  auto second = w->poll();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->AggregateSeq, 2);
  EXPECT_FALSE(w->poll());  // the third was dropped: the queue held two
  // The queue is empty by now, so an event that still arrived would be returned by the last poll
  // and not be lost as surplus.
  Unwatch(db(), w);
  ASSERT_TRUE(Append(*s, inA(), Retitled{"d"}));
  EXPECT_FALSE(w->poll());
}

TEST_P(EventStoreTest, PayloadJSONEscapesAndWritesTimesInUTC) {
  auto s = New<Story>(db());
  // Noon at an offset of 2 * 3600 seconds is 10:00 in UTC, the time expected in the stored text.
  Time at = Time::fromCivil(2026, 5, 1, 12, 0, 0, 0, 2 * 3600);
  ASSERT_TRUE(Append(*s, inA(), Opened{"<b>&", std::vector<std::string>{}, at}));
  auto data = db().q().queryRow(bg(), "SELECT data FROM \"story_events\"");
  ASSERT_TRUE(data);
  // In the raw string the backslashes are literal: the stored text itself holds the six-character
  // escapes for the angle brackets and the ampersand.
  EXPECT_EQ(std::get<std::string>((*data)[0]),
            R"({"Title":"\u003cb\u003e\u0026","Tags":[],"At":"2026-05-01T10:00:00Z"})");
}

TEST_P(EventStoreTest, StaleVersionConflictsAndStoresNothing) {
  auto s = New<Story>(db());
  ASSERT_TRUE(Append(*s, inA(), Opened{"a", {}, {}}, Retitled{"b"}, Retitled{"c"}));
  // This copy stays at version 3 while s moves on to 4, so its own append would need aggregate_seq
  // 4, which is taken.
  auto stale = Load<Story>(inA(), db(), s->AggregateID());
  ASSERT_TRUE(stale);
  ASSERT_TRUE(Append(*s, inA(), Retitled{"d"}));
  auto r = Append(**stale, inA(), Retitled{"late"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrVersionConflict));
  // A refused append leaves the record as it was; neither its version nor the table moves.
  EXPECT_EQ((*stale)->Version(), 3);
  // Three events from the first append and one from s; the late one is missing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM \"story_events\""), 4);
  // The conflict concerns the stale copy alone, and the up-to-date record goes on to version 5.
  ASSERT_TRUE(Append(*s, inA(), Retitled{"e"}));
  EXPECT_EQ(s->Version(), 5);
}

// A caller's transaction that rolls back leaves the record ahead of the store; appending from
// there would leave a gap in aggregate_seq.
TEST_P(EventStoreTest, VersionAheadOfTheStoreConflicts) {
  auto s = New<Story>(db());
  ASSERT_TRUE(Append(*s, inA(), Opened{"a", {}, {}}));
  // A distinct error value lets the check after Tx tell this rollback from an unexpected failure
  // inside the callback.
  Error rolledBack("zurück");
  auto st = db().Tx(bg(), [&](Tx& tx) -> Status {
    auto inTx = Load<Story>(inA(), tx, s->AggregateID());
    if (!inTx) return fail(inTx.error());
    if (auto r = Append(**inTx, inA(), Retitled{"b"}); !r) return fail(r.error());
    // The record moves out of the transaction and keeps version 2, although the rollback removes
    // its second event from the store.
    s = std::move(*inTx);
    return fail(rolledBack);
  });
  ASSERT_TRUE(is(st.error(), rolledBack));
  ASSERT_EQ(s->Version(), 2);

  // The record would write aggregate_seq 3 while the store ends at 1. No row occupies 3, so a
  // unique index could not catch this; the version has to be compared with the stored one.
  auto r = Append(*s, inA(), Retitled{"c"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrVersionConflict)) << r.error().text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM \"story_events\""), 1);
  auto loaded = Load<Story>(inA(), db(), s->AggregateID());
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->Version(), 1);
  EXPECT_EQ((*loaded)->Changes, 1);
}

TEST_P(EventStoreTest, RefusalsRunNoStatement) {
  ASSERT_TRUE(db().tenants().Archive(bg(), tenantB));
  // Inside a transaction every statement of an append runs on the handle, so none escapes the
  // count.
  auto st = db().Tx(bg(), [&](Tx& tx) -> Status {
    // Records made through this handle send their statements through it, which is how the appends
    // below get counted.
    CountingHandle counted(tx);
    auto wired = New<Story>(counted);
    Story plain;
    struct Case {
      std::string name;
      std::function<Result<Position>()> run;
      std::string err;
    } cases[] = {
        {"not wired", [&] { return Append(plain, inA(), Retitled{"x"}); },
         "orm: Aggregat nicht initialisiert — mit orm.New oder orm.Load erzeugen"},
        {"no events", [&] { return appendEvents(*wired, inA(), {}); }, "orm: Append ohne Events"},
        {"undeclared", [&] { return Append(*wired, inA(), Unknown{1}); },
         "orm: Story: Event-Typ orm.Unknown ist nicht deklariert"},
        {"no tenant", [&] { return Append(*wired, bg(), Retitled{"x"}); },
         "orm: kein Tenant im Context (fail-closed)"},
        {"archived", [&] { return Append(*wired, WithTenant(bg(), tenantB), Retitled{"x"}); },
         "orm: Tenant existiert nicht oder ist archiviert: " + tenantB.String()},
    };
    for (const auto& c : cases) {
      auto r = c.run();
      // The callback returns a Status, and the fatal ASSERT macros need a void function, so the
      // checks here use EXPECT and guard the access to the error themselves.
      EXPECT_FALSE(r) << c.name;
      if (!r) {
        EXPECT_EQ(r.error().text(), c.err) << c.name;
      }
    }
    // One sum over all cases is enough, because a single statement from any of them would make it
    // nonzero.
    EXPECT_EQ(counted.statements, 0);
    EXPECT_EQ(wired->Version(), 0);
    // The count is live: an accepted append is seen.
    EXPECT_TRUE(Append(*wired, inA(), Opened{"a", {}, {}}));
    EXPECT_GT(counted.statements, 0);
    // Ending with an error rolls the accepted append back.
    return failf("rollback");
  });
  EXPECT_EQ(st.error().text(), "rollback");
}

TEST_P(EventStoreTest, LoadEqualsFullFoldAndIsTenantScoped) {
  auto s = New<Story>(db());
  ASSERT_TRUE(Append(*s, inA(), Opened{"a", {}, {}}));
  ASSERT_TRUE(Append(*s, inA(), Retitled{"b"}, Retitled{"c"}));
  auto l = Load<Story>(inA(), db(), s->AggregateID());
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ((*l)->Title, "c");
  EXPECT_EQ((*l)->Version(), 3);
  EXPECT_EQ((*l)->Changes, 3);
  // The update time read back from the store equals the one Append left on the original record.
  EXPECT_EQ((*l)->UpdatedAt(), s->UpdatedAt());
  // The loaded record appends through the handle it was loaded with.
  ASSERT_TRUE(Append(**l, inA(), Retitled{"d"}));

  // Another tenant gets the same ErrNoRecord as for an ID that was never used, so the answer does
  // not reveal that the aggregate exists.
  auto other = Load<Story>(WithTenant(bg(), tenantB), db(), s->AggregateID());
  ASSERT_FALSE(other);
  EXPECT_TRUE(is(other.error(), ErrNoRecord));
  auto none = Load<Story>(inA(), db(), NewID());
  EXPECT_TRUE(is(none.error(), ErrNoRecord));
  EXPECT_TRUE(is(Load<Story>(bg(), db(), s->AggregateID()).error(), ErrNoTenant));
  // Opened is a payload and not a registered model, so Load fails before it looks at the ID.
  EXPECT_EQ(Load<Opened>(inA(), db(), s->AggregateID()).error().text(),
            "orm: Load[orm.Opened]: kein registriertes EventSourced-Model");
}

// Load and Append through a Tx join the caller's transaction, so its abort also removes an append
// that had succeeded.
TEST_P(EventStoreTest, AppendInsideCallersTransaction) {
  auto s = New<Story>(db());
  ASSERT_TRUE(Append(*s, inA(), Opened{"a", {}, {}}));
  auto st = db().Tx(inA(), [&](Tx& tx) -> Status {
    auto l = Load<Story>(inA(), tx, s->AggregateID());
    if (!l) return fail(l.error());
    if (auto r = Append(**l, inA(), Retitled{"in tx"}); !r) return fail(r.error());
    return failf("abort");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(count("SELECT COUNT(*) FROM \"story_events\""), 1);
}

// The transaction's handle is gone once Tx returns; records made or loaded through it go on
// through the database.
TEST_P(EventStoreTest, RecordsOfATransactionWorkAfterIt) {
  auto s = New<Story>(db());
  ASSERT_TRUE(Append(*s, inA(), Opened{"a", {}, {}}));
  // Declared outside the callback so that both records outlive the transaction's handle.
  std::unique_ptr<Story> loaded, made;
  auto st = db().Tx(inA(), [&](Tx& tx) -> Status {
    auto l = Load<Story>(inA(), tx, s->AggregateID());
    if (!l) return fail(l.error());
    loaded = std::move(*l);
    made = New<Story>(tx);
    if (auto r = Append(*loaded, inA(), Retitled{"in tx"}); !r) return fail(r.error());
    return {};
  });
  ASSERT_TRUE(st) << st.error().text();
  auto r = Append(*loaded, inA(), Retitled{"after"});
  ASSERT_TRUE(r) << r.error().text();
  r = Append(*made, inA(), Opened{"new", {}, {}});
  ASSERT_TRUE(r) << r.error().text();
  // Sequence 1 was written before the transaction, 2 inside it and 3 after it; the walk has to
  // find all of them through the loaded record.
  std::vector<int64_t> seqs;
  ASSERT_TRUE(History(*loaded, inA(), [&](const CloudEvent& e) {
    seqs.push_back(e.AggregateSeq);
    return true;
  }));
  EXPECT_EQ(seqs, (std::vector<int64_t>{1, 2, 3}));
  auto again = Load<Story>(inA(), db(), s->AggregateID());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Title, "after");
  // Three events of the loaded record and one of the record made inside the transaction.
  EXPECT_EQ(count("SELECT COUNT(*) FROM \"story_events\""), 4);
}

TEST_P(EventStoreTest, HistoryPagesLazilyInOrder) {
  auto s = New<Story>(db());
  ASSERT_TRUE(Append(*s, inA(), Opened{"a", {}, {}}));
  // Ten batches of 100 and one of 199 follow the opening event: 1 + 1000 + 199 = 1200.
  for (int batch = 0; batch < 11; ++batch) {
    std::vector<StagedPayload> ps;
    for (int i = 0; i < (batch == 10 ? 199 : 100); ++i) ps.push_back(payloadOf(Retitled{"t"}));
    ASSERT_TRUE(appendEvents(*s, inA(), std::move(ps)));
  }
  ASSERT_EQ(s->Version(), 1200);
  // Move the first 300 to the archive: History reads both.
  ASSERT_TRUE(db().q().exec(bg(),
                            "INSERT INTO \"story_events_archive\" SELECT * FROM "
                            "\"story_events\" WHERE aggregate_seq <= 300"));
  ASSERT_TRUE(db().q().exec(bg(), "DELETE FROM \"story_events\" WHERE aggregate_seq <= 300"));

  CountingHandle counted(db());
  // History takes no handle and reads through the one its record was loaded with, so the record is
  // loaded through the counter.
  auto viaCounted = Load<Story>(inA(), counted, s->AggregateID());
  ASSERT_TRUE(viaCounted) << viaCounted.error().text();
  EXPECT_GT(counted.statements, 0);
  // Load's own statements must not count towards the pages.
  counted.statements = 0;
  int64_t n = 0;
  auto st = History(**viaCounted, inA(), [&](const CloudEvent& e) {
    // The running number has no break at 300 to 301, where the walk passes from archived to live
    // events.
    EXPECT_EQ(e.AggregateSeq, ++n);
    EXPECT_EQ(e.Subject, s->AggregateID().String());
    EXPECT_EQ(e.Source, "/orm/story");
    if (n == 1) {
      EXPECT_EQ(e.Type, "orm.story.opened.v1");
    }
    return true;
  });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(n, 1200);
  EXPECT_EQ(counted.statements, 3);  // pages of 500, 500 and 200; a short page is the last

  // Lazily: stopping in the first page reads no second one.
  counted.statements = 0;
  int seen = 0;
  ASSERT_TRUE(History(**viaCounted, inA(), [&](const CloudEvent&) { return ++seen < 1; }));
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(counted.statements, 1);
  counted.statements = 0;
  seen = 0;
  // Event 600 lies in the second page of 500, so two statements are needed and the third is never
  // sent.
  ASSERT_TRUE(History(**viaCounted, inA(), [&](const CloudEvent&) { return ++seen < 600; }));
  EXPECT_EQ(seen, 600);
  EXPECT_EQ(counted.statements, 2);
  EXPECT_TRUE(is(History(*s, bg(), [](const CloudEvent&) { return true; }).error(), ErrNoTenant));
}

// Runs a hook before the second read, as if the worker ran between the fold's two reads.
class BeforeSecondRead final : public Queryer {
 public:
  BeforeSecondRead(Queryer& inner, std::function<void()> hook)
      : inner_(inner), hook_(std::move(hook)) {}
  Result<int64_t> exec(const Context& ctx, std::string_view sql, const Args& args) override {
    return inner_.exec(ctx, sql, args);
  }
  Result<Rows> query(const Context& ctx, std::string_view sql, const Args& args) override {
    // The hook fires once, before the second query is passed on. Its own statements must go
    // through another queryer, or they would be counted as reads here.
    if (++reads_ == 2) hook_();
    return inner_.query(ctx, sql, args);
  }

 private:
  Queryer& inner_;
  std::function<void()> hook_;
  int reads_ = 0;
};

// The fold reads the snapshot at 2, then a newer snapshot is stored and the events it covers are
// archived before the fold reads on. Whether or not live events remain, the fold must not lose
// any.
TEST_P(EventStoreTest, FoldSeesEventsArchivedAfterItReadTheSnapshot) {
  struct Case {
    std::string name;
    int64_t newSnapshotAt;  // the worker's new snapshot; it archives the events up to it
  } cases[] = {{"live events remain", 4}, {"no live events remain", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = New<Story>(db());
    ASSERT_TRUE(Append(*s, inA(), Opened{"e1", {}, {}}, Retitled{"e2"}, Retitled{"e3"},
                       Retitled{"e4"}, Retitled{"e5"}));
    const std::string id = s->AggregateID().String();
    // Stores a snapshot with a genuine state, obtained by folding a scratch record up to the given
    // sequence.
    auto snapshot = [&](int64_t at) {
      Story rec;
      wireAggregate(*db().registry().find(typeid(Story)), &rec, db(), s->AggregateID());
      ASSERT_TRUE(foldInto(db(), inA(), db().q(), *db().registry().find(typeid(Story)), rec, at,
                           std::nullopt, SingleTenant));
      auto state = marshalSnapshot(Story::ormRecord(), &rec);
      ASSERT_TRUE(state);
      ASSERT_TRUE(
          db().q().exec(bg(),
                        "INSERT INTO \"story_snapshots\" (aggregate_id, aggregate_seq, "
                        "tenant_id, taken_at, state) VALUES (?, ?, ?, ?, ?)",
                        {id, at, SingleTenant.String(), "2026-01-01T00:00:00Z", toBytes(*state)}));
    };
    // This is the snapshot the fold finds in its first read.
    snapshot(2);
    BeforeSecondRead racing(readQ(db()), [&] {
      snapshot(c.newSnapshotAt);
      // Copy and delete both name the aggregate, because the cases of the loop share the same
      // tables.
      ASSERT_TRUE(db().q().exec(bg(),
                                "INSERT INTO \"story_events_archive\" SELECT * FROM "
                                "\"story_events\" WHERE aggregate_id = ? AND aggregate_seq <= ?",
                                {id, c.newSnapshotAt}));
      ASSERT_TRUE(db().q().exec(
          bg(), "DELETE FROM \"story_events\" WHERE aggregate_id = ? AND aggregate_seq <= ?",
          {id, c.newSnapshotAt}));
    });
    Story rec;
    wireAggregate(*db().registry().find(typeid(Story)), &rec, db(), s->AggregateID());
    // An upto of 0 sets no bound, so the fold has to reach event 5.
    auto st = foldInto(db(), inA(), racing, *db().registry().find(typeid(Story)), rec, 0,
                       std::nullopt, SingleTenant);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(rec.Version(), 5);
    EXPECT_EQ(rec.Title, "e5");
    // Two changes come from the snapshot state and three from the events applied on top.
    EXPECT_EQ(rec.Changes, 5);
    // Exactly 3, 4 and 5 were applied to the snapshot at 2, although some or all of them had left
    // the live table by then.
    EXPECT_EQ(rec.Seqs, (std::vector<int64_t>{3, 4, 5}));  // not in the snapshot state
  }
}

// A stored type that cannot be resolved ends the load with an error; skipping the event would hand
// out a record with wrong state.
TEST_P(EventStoreTest, UnknownTypeIDFailsTheFold) {
  auto s = New<Story>(db());
  ASSERT_TRUE(Append(*s, inA(), Opened{"a", {}, {}}));
  ASSERT_TRUE(db().q().exec(bg(), "UPDATE \"story_events\" SET type_id = 99"));
  auto l = Load<Story>(inA(), db(), s->AggregateID());
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text(), "orm: unbekannte type_id 99 in story_events");
}

// Counts its calls outside any transaction: SQLite rolls the trigger's own writes back.
std::atomic<int> sqliteAttempts{0};
// Called from the trigger as an SQL function; the trigger ignores the result.
void countAttempt(sqlite3_context* c, int, sqlite3_value**) {
  ++sqliteAttempts;
  sqlite3_result_int(c, 0);
}
// SQLite runs a registered auto extension on every connection it opens afterwards, which gives
// each of them count_attempt.
int addCountAttempt(sqlite3* db, char**, const sqlite3_api_routines*) {
  return sqlite3_create_function(db, "count_attempt", 0, SQLITE_UTF8, nullptr, countAttempt,
                                 nullptr, nullptr);
}

TEST_P(EventStoreTest, PersistentSeqCollisionIsRetriedSixTimes) {
  // Every insert fails as if another aggregate had taken the seq.
  DB* appendVia = &db();
  std::unique_ptr<DB> counting;
  if (onSQLite()) {
    // Connections opened from here on know count_attempt().
    ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(addCountAttempt)), SQLITE_OK);
    // The fixture's connections may predate the extension, so the test appends through a DB of its
    // own.
    auto opened = database().open();
    ASSERT_TRUE(opened) << opened.error().text();
    counting = std::move(*opened);
    // New looks the model up in the registry of its own DB, so the second one needs the
    // registration too.
    Register<Story>(*counting, ModelKind::EventSourced,
                    {Events({E<Opened>("story.opened"), E<Retitled>("story.retitled")})});
    ASSERT_TRUE(Migrate(*counting, bg()));
    sqliteAttempts = 0;
    // The text follows SQLite's wording for a unique clash on geo and seq, so Append takes the
    // failure for a lost race and tries again.
    ASSERT_TRUE(counting->q().exec(
        bg(),
        "CREATE TRIGGER collide BEFORE INSERT ON story_events BEGIN SELECT count_attempt(); "
        "SELECT RAISE(ABORT, 'UNIQUE constraint failed: story_events.geo, "
        "story_events.seq'); END"));
    appendVia = counting.get();
  } else {
    // PostgreSQL does not roll back nextval, so the sequence keeps count across the failed
    // attempts.
    ASSERT_TRUE(db().q().exec(bg(), "CREATE SEQUENCE attempts"));
    // The error carries the unique_violation code and the name of an index on geo and seq, as a
    // real collision would.
    ASSERT_TRUE(db().q().exec(
        bg(),
        "CREATE FUNCTION collide() RETURNS trigger AS $$ BEGIN PERFORM nextval('attempts'); "
        "RAISE unique_violation USING MESSAGE = 'duplicate key value violates unique "
        "constraint', CONSTRAINT = 'story_events_geo_default_geo_seq_idx'; END $$ LANGUAGE "
        "plpgsql"));
    ASSERT_TRUE(db().q().exec(bg(),
                              "CREATE TRIGGER collide BEFORE INSERT ON story_events_geo_default "
                              "FOR EACH ROW EXECUTE FUNCTION collide()"));
  }
  auto s = New<Story>(*appendVia);
  auto r = Append(*s, inA(), Opened{"a", {}, {}});
  ASSERT_FALSE(r);
  // Losing the geo's seq says nothing about the aggregate's version, so the caller must not be
  // told that the record is stale.
  EXPECT_FALSE(is(r.error(), ErrVersionConflict));
  EXPECT_EQ(s->Version(), 0);
  if (onSQLite()) {
    // Auto extensions apply to the whole process; left in place, this one would also run for the
    // connections of later tests.
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(addCountAttempt));
    // The count includes the first try: one attempt and five retries.
    EXPECT_EQ(sqliteAttempts, 6);
  } else {
    EXPECT_NE(r.error().text().find("duplicate key"), std::string::npos) << r.error().text();
    EXPECT_EQ(count("SELECT last_value FROM attempts"), 6);
  }
}

TEST_P(EventStoreTest, AppendsInTablesOfTheSameNameInOtherSchemasDoNotQueue) {
  if (onSQLite()) GTEST_SKIP() << "SQLite has no schemas";
  auto otherTdb = testsupport::TestDatabase::create(testsupport::Backend::Postgres);
  ASSERT_TRUE(otherTdb) << otherTdb.error().text();
  auto other = (*otherTdb)->open();
  ASSERT_TRUE(other) << other.error().text();
  Register<Story>(**other, ModelKind::EventSourced,
                  {Events({E<Opened>("story.opened"), E<Retitled>("story.retitled")})});
  ASSERT_TRUE(Migrate(**other, bg()));
  auto elsewhere = New<Story>(**other);

  // This schema's append lock stays held while the other schema appends.
  auto st = db().Tx(inA(), [&](Tx& tx) -> Status {
    auto here = New<Story>(tx);
    if (auto r = Append(*here, inA(), Opened{"here", {}, {}}); !r) return fail(r.error());
    // The other append runs on its own thread while this one waits for it with the transaction
    // open. If the two shared a lock, neither could proceed, and the two-second timeout turns that
    // into an error.
    auto there = std::async(std::launch::async, [&] {
                   return Append(*elsewhere, inA().withTimeout(std::chrono::seconds(2)),
                                 Opened{"there", {}, {}});
                 }).get();
    if (!there) return fail(there.error());
    return {};
  });
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_EQ(elsewhere->Version(), 1);
}

TEST_P(EventStoreTest, ConcurrentAppends) {
  if (onSQLite()) GTEST_SKIP() << "SQLite serialises all writers";
  constexpr int kTasks = 8;
  // Distinct aggregates: every append succeeds although they race for the geo's seq.
  std::vector<std::unique_ptr<Story>> stories;
  // Each thread gets an aggregate of its own, so the threads compete for the seq but share no
  // record.
  for (int i = 0; i < kTasks; ++i) stories.push_back(New<Story>(db()));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kTasks; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        auto r = Append(*stories[static_cast<size_t>(i)], inA(), Retitled{"x"});
        if (r)
          ++ok;
        else
          ADD_FAILURE() << r.error().text();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kTasks * 5);
  // Together with the maximum below, 40 distinct values mean that the numbers run from 1 to 40
  // without a gap.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT seq) FROM story_events"), kTasks * 5);
  EXPECT_EQ(count("SELECT MAX(seq) FROM story_events"), kTasks * 5);

  // One aggregate: exactly one winner per version, the others conflict.
  auto shared = New<Story>(db());
  ASSERT_TRUE(Append(*shared, inA(), Opened{"a", {}, {}}));
  for (int round = 0; round < 5; ++round) {
    // All copies are loaded before any thread starts, so they hold the same version and aim at the
    // same next aggregate_seq.
    std::vector<std::unique_ptr<Story>> copies;
    for (int i = 0; i < kTasks; ++i)
      copies.push_back(std::move(*Load<Story>(inA(), db(), shared->AggregateID())));
    std::atomic<int> wins{0}, conflicts{0};
    // The joined threads of the previous round have to go before the vector is filled again.
    threads.clear();
    for (int i = 0; i < kTasks; ++i)
      threads.emplace_back([&, i] {
        auto r = Append(*copies[static_cast<size_t>(i)], inA(), Retitled{"race"});
        if (r)
          ++wins;
        else if (is(r.error(), ErrVersionConflict))
          ++conflicts;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins, 1);
    // Seven conflicts beside one win account for all eight tasks; an append that failed for
    // another reason would be missing here.
    EXPECT_EQ(conflicts, kTasks - 1);
  }
  // One opening event and one winner in each of five rounds.
  EXPECT_EQ((*Load<Story>(inA(), db(), shared->AggregateID()))->Version(), 6);
}

ORM_STORAGE_TESTS(EventStoreTest);

// Stands outside the fixture because SetUp would already migrate. New works on a registered model
// without tables, but the first Append is refused.
TEST(EventStoreBeforeMigrate, Refused) {
  auto tdb = testsupport::TestDatabase::create(testsupport::Backend::SQLite);
  ASSERT_TRUE(tdb);
  auto db = (*tdb)->open();
  ASSERT_TRUE(db);
  Register<Story>(**db, ModelKind::EventSourced, {Events({E<Opened>("story.opened")})});
  auto s = New<Story>(**db);
  auto r = Append(*s, WithTenant(Context::Background(), SingleTenant), Opened{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "orm: Migrate muss vor Event-Operationen laufen");
}

}  // namespace
}  // namespace orm
