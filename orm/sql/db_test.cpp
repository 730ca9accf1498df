/*
 * Runs the database handle against real storage: statements, transactions, the hooks of Close,
 * layer states, cancellation and error details. Statements reach the storage through db().q(),
 * through the handle a Tx callback receives, or through readQ, and most transaction tests judge
 * the result by counting the rows of item once the transaction has ended. Tests that close a
 * handle or need untouched layer states open a second one from database(), so the fixture's own
 * handle stays usable. Where SQLite and PostgreSQL behave differently, a test branches on
 * onSQLite(). Some state types count in statics that outlive a single test.
 */
#include "orm/sql/db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "orm/sql/storage_testing.h"

namespace orm {
namespace {

using namespace std::chrono_literals;
using testsupport::Backend;

class DbTest : public testsupport::StorageTest {
 protected:
  // A table with one column per kind, typed by the dialect.
  void makeTable(std::string_view name = "item") {
    const Dialect& d = db().dialect();
    // Only id carries a constraint: a second insert of the same id fails, while the other columns
    // accept NULL, so a row can be made from its id alone.
    auto r = db().q().exec(
        bg(), fmt::format("CREATE TABLE \"{}\" (id {} NOT NULL UNIQUE, n {}, f {}, b {}, s {})",
                          name, d.columnType(ColKind::Text), d.columnType(ColKind::Integer),
                          d.columnType(ColKind::Float), d.columnType(ColKind::Bytes),
                          d.columnType(ColKind::Text)));
    // A fatal assertion leaves this helper but not the calling test, so a failed CREATE shows up
    // again in the statements that follow.
    ASSERT_TRUE(r) << r.error().text();
  }
  // Takes a Queryer so that the same insert runs on the DB or inside a transaction, and returns a
  // Status that a Tx callback can pass on as its own result.
  Status insert(Queryer& q, std::string id) {
    auto r = q.exec(bg(), "INSERT INTO item (id) VALUES (?)", {std::move(id)});
    if (!r) return fail(r.error());
    return {};
  }
  // Yields -1 when the query fails. No real count has that value, so a comparison after it fails
  // as well instead of passing by accident.
  int64_t count(Queryer& q) {
    auto row = q.queryRow(bg(), "SELECT COUNT(*) FROM item");
    EXPECT_TRUE(row) << row.error().text();
    return row ? std::get<int64_t>((*row)[0]) : -1;
  }
  // A statement that runs until its Context ends.
  std::string endless() const {
    // The recursion has no end condition, so its COUNT never completes; the PostgreSQL form sleeps
    // 600 seconds, far beyond the 100ms after which callers cut it off.
    return onSQLite() ? "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                        "SELECT COUNT(*) FROM c"
                      : "SELECT pg_sleep(600)";
  }
};

ORM_STORAGE_TESTS(DbTest);

TEST_P(DbTest, RoundTripsEveryValueKind) {
  makeTable();
  const Bytes blob = {0x00, 0xff, 0x27, 0x5c, 0x78};
  // The question mark in the text must arrive as data, although the same character marks the
  // parameters in the SQL.
  const std::string text = "it's \"?\" ünïcode \\x";
  auto ins = db().q().exec(bg(), "INSERT INTO item (id, n, f, b, s) VALUES (?, ?, ?, ?, ?)",
                           {"a", int64_t{INT64_MIN}, 0.1, blob, text});
  ASSERT_TRUE(ins) << ins.error().text();
  EXPECT_EQ(*ins, 1);
  // Empty bytes and NULL have to stay apart: this row must come back with Bytes{} in b and Null{}
  // in s.
  ASSERT_TRUE(db().q().exec(bg(), "INSERT INTO item (id, n, f, b, s) VALUES (?, ?, ?, ?, ?)",
                            {"b", int64_t{INT64_MAX}, -1e300, Bytes{}, Null{}}));
  // A bool goes into an integer column and is read back as int64_t 1; the three columns left out
  // are read back as Null.
  ASSERT_TRUE(db().q().exec(bg(), "INSERT INTO item (id, n) VALUES (?, ?)", {"c", true}));

  auto rows = db().q().query(bg(), "SELECT id, n, f, b, s FROM item ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().text();
  std::vector<std::vector<Value>> got;
  ASSERT_EQ(*rows->columns(), (std::vector<std::string>{"id", "n", "f", "b", "s"}));
  while (rows->next()) got.push_back(rows->take());
  // next() returning false does not tell the end of the rows from a failure, so err() has to be
  // asked after the loop.
  ASSERT_TRUE(rows->err()) << rows->err().error().text();
  const std::vector<std::vector<Value>> want = {
      {"a", int64_t{INT64_MIN}, 0.1, blob, text},
      {"b", int64_t{INT64_MAX}, -1e300, Bytes{}, Null{}},
      {"c", int64_t{1}, Null{}, Null{}, Null{}},
  };
  EXPECT_EQ(got, want);
}

TEST_P(DbTest, QueryRowNamesColumnsAndReportsNoRows) {
  makeTable();
  ASSERT_TRUE(insert(db().q(), "x"));
  // id stands second in the select list, so get must find it by its name and not by its position.
  auto row = db().q().queryRow(bg(), "SELECT s, id FROM item WHERE id = ?", {"x"});
  ASSERT_TRUE(row) << row.error().text();
  ASSERT_NE(row->get("id"), nullptr);
  EXPECT_EQ(*row->get("id"), Value("x"));
  EXPECT_EQ(row->get("missing"), nullptr);
  auto none = db().q().queryRow(bg(), "SELECT id FROM item WHERE id = ?", {"nope"});
  ASSERT_FALSE(none);
  // A query without a match is an error of its own kind for queryRow, so callers can tell it from
  // a failed statement.
  EXPECT_TRUE(is(none.error(), ErrNoRows));
}

TEST_P(DbTest, ExecCountsChangedRowsOnly) {
  makeTable();
  ASSERT_TRUE(insert(db().q(), "a"));
  ASSERT_TRUE(insert(db().q(), "b"));
  // Neither "a" nor "b" equals "zzz", so both rows match and the count is 2.
  auto upd = db().q().exec(bg(), "UPDATE item SET n = ? WHERE id <> ?", {int64_t{1}, "zzz"});
  ASSERT_TRUE(upd);
  EXPECT_EQ(*upd, 2);
  // SQLite's own change counter keeps the number of the last INSERT, UPDATE or DELETE, here 2. A
  // CREATE TABLE must report 0 and not that leftover.
  auto ddl = db().q().exec(bg(), "CREATE TABLE other (x TEXT)");
  ASSERT_TRUE(ddl);
  EXPECT_EQ(*ddl, 0);
}

TEST_P(DbTest, OpenTouchesNothingAndCloseWithoutMigrateLeavesNoTrace) {
  auto fresh = database().open();
  ASSERT_TRUE(fresh);
  int stops = 0, removals = 0;
  ASSERT_TRUE((*fresh)->onClose(DB::CloseStep::StopWork, [&] { ++stops; }));
  ASSERT_TRUE((*fresh)->onClose(DB::CloseStep::RemoveInstance, [&] { ++removals; }));
  ASSERT_TRUE((*fresh)->Close());
  // Closing again succeeds and runs no hook a second time, which is why stops is 1 and not 2.
  ASSERT_TRUE((*fresh)->Close());
  EXPECT_EQ(stops, 1);
  // The handle was never marked migrated, so it has no instance rows to remove and Close skips
  // this hook.
  EXPECT_EQ(removals, 0);
  if (onSQLite()) {
    // SQLite creates the file when a connection first needs it, so its absence shows that neither
    // Open nor Close used the database.
    EXPECT_FALSE(std::filesystem::exists(database().path()));
  } else {
    // Asked through the fixture's handle, because fresh is already closed.
    auto n = db().q().queryRow(
        bg(),
        "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema()");
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(std::get<int64_t>((*n)[0]), 0);
  }
}

TEST_P(DbTest, CloseRemovesTheInstanceOnceMigrated) {
  auto other = database().open();
  ASSERT_TRUE(other);
  std::vector<std::string> calls;
  // Added in the other order than Close runs them.
  ASSERT_TRUE((*other)->onClose(DB::CloseStep::RemoveInstance, [&] {
    calls.push_back("remove");
    // The pools are still open while the instance rows are removed.
    EXPECT_TRUE((*other)->q().exec(bg(), "SELECT 1"));
  }));
  ASSERT_TRUE((*other)->onClose(DB::CloseStep::StopWork, [&] { calls.push_back("stop first"); }));
  ASSERT_TRUE((*other)->onClose(DB::CloseStep::StopWork, [&] { calls.push_back("stop"); }));
  // Sets the mark without running Migrate; without it Close would leave out the "remove" hook.
  detail::setMigrated(**other, true);
  ASSERT_TRUE((*other)->Close());
  // "stop first" was added before "stop", and StopWork hooks run latest first, so "stop" leads;
  // "remove" comes last although it was added before both.
  EXPECT_EQ(calls, (std::vector<std::string>{"stop", "stop first", "remove"}));
  auto after = (*other)->q().exec(bg(), "SELECT 1");
  ASSERT_FALSE(after);
  EXPECT_TRUE(is(after.error(), ErrDBClosed));
}

TEST_P(DbTest, HooksAfterCloseAreRefusedNotDropped) {
  auto other = database().open();
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->Close());
  for (auto step : {DB::CloseStep::StopWork, DB::CloseStep::RemoveInstance}) {
    bool ran = false;
    auto st = (*other)->onClose(step, [&] { ran = true; });
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), ErrDBClosed)) << st.error().text();
    // Another Close must not pick up the refused hook either.
    ASSERT_TRUE((*other)->Close());
    EXPECT_FALSE(ran);
  }

  // Added while Close runs: each hook is either run by it or refused, none is kept and lost.
  for (int round = 0; round < 10; ++round) {
    auto d = database().open();
    ASSERT_TRUE(d);
    // Close runs the hooks on this thread while the adder may still run, hence an atomic. accepted
    // is written by the adder alone and read after the join, so a plain int is enough.
    std::atomic<int> ran{0};
    int accepted = 0;
    std::latch start(2);
    std::thread adder([&] {
      // The loop ends by itself, because onClose refuses as soon as Close has begun.
      start.arrive_and_wait();
      while ((*d)->onClose(DB::CloseStep::StopWork, [&] { ++ran; })) ++accepted;
    });
    start.arrive_and_wait();
    ASSERT_TRUE((*d)->Close());
    adder.join();
    // A hook that was accepted but dropped would leave ran below accepted.
    EXPECT_EQ(ran.load(), accepted) << "round " << round;
  }
}

// Layer states as the layers above keep them: a plain one, and one made from the handle that
// adds a close hook.
struct PlainState {
  int n = 0;
};
struct HookedState {
  // Counts the living objects, so a test can see both a second making and the destruction along
  // with the handle.
  static inline int alive = 0;
  explicit HookedState(DB& d) : db(&d) {
    ++alive;
    // The hook holds this, so the state has to outlive the run of the hooks. It does, since layer
    // states are kept until the handle goes, not just until Close.
    EXPECT_TRUE(d.onClose(DB::CloseStep::StopWork, [this] { ++stops; }));
  }
  ~HookedState() { --alive; }
  DB* db;
  int stops = 0;
};
// A type of its own, so that the fixture's handle holds no such state before the threads ask for
// it.
struct RacedState {
  int n = 0;
};

TEST_P(DbTest, EachHandleKeepsOneStatePerLayerUntilItGoes) {
  auto other = database().open();
  ASSERT_TRUE(other);
  const DB& viewed = **other;
  (*other)->layerState<PlainState>().n = 7;
  // layerState is const, so a const view of the handle reaches the same object that was changed
  // through the mutable one.
  EXPECT_EQ(viewed.layerState<PlainState>().n, 7);
  EXPECT_EQ(db().layerState<PlainState>().n, 0);

  HookedState& hooked = (*other)->layerState<HookedState>();
  EXPECT_EQ(hooked.db, other->get());
  EXPECT_EQ(&(*other)->layerState<HookedState>(), &hooked);
  EXPECT_EQ(HookedState::alive, 1);
  ASSERT_TRUE((*other)->Close());
  EXPECT_EQ(hooked.stops, 1);
  // Destroys the handle and its states. The references viewed and hooked dangle from here on, so
  // only the static counter is read afterwards.
  other->reset();
  EXPECT_EQ(HookedState::alive, 0);

  // Threads that ask first at the same time all get the one state.
  std::latch start(8);
  std::vector<RacedState*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes its own element and the vector keeps its size, so no lock is needed;
      // the joins come before the elements are read.
      seen[static_cast<size_t>(i)] = &db().layerState<RacedState>();
    });
  for (auto& t : threads) t.join();
  for (RacedState* s : seen) EXPECT_EQ(s, seen.front());
}

// A state made from another one's, as a layer's may be from a lower layer's; and states that
// ask for themselves while they are made, directly or through another.
struct DependentState {
  // Asks for another state while this one is being made, which works because a maker holds no lock
  // while the constructor runs.
  explicit DependentState(DB& d) : plain(d.layerState<PlainState>()) {}
  PlainState& plain;
};
struct SelfState {
  explicit SelfState(DB& d) { d.layerState<SelfState>(); }
};
struct CycleB;
struct CycleA {
  explicit CycleA(DB& d);
};
struct CycleB {
  explicit CycleB(DB& d) { d.layerState<CycleA>(); }
};
// Defined after CycleB, because layerState<CycleB> constructs one and needs the complete type.
CycleA::CycleA(DB& d) { d.layerState<CycleB>(); }
// A state whose first making fails, as one may when what it is made from is not there yet.
struct FailsFirst {
  static inline int tries = 0;
  FailsFirst() {
    // The first making sees 0 and throws, leaving tries at 1; the next one sees 1 and succeeds,
    // leaving 2.
    if (tries++ == 0) throw std::runtime_error("not yet");
  }
};
// As CycleA and CycleB, but the first of each to be made waits until the other one is being made
// too (on another thread) before asking for it.
std::latch* bothBeingMade = nullptr;
void meetOnce() {
  // A latch serves once and must not be counted below zero, so a making that comes after the two
  // arrivals checks it before arriving.
  if (!bothBeingMade->try_wait()) bothBeingMade->arrive_and_wait();
}
struct MetB;
struct MetA {
  explicit MetA(DB& d);
};
struct MetB {
  explicit MetB(DB& d) {
    meetOnce();
    d.layerState<MetA>();
  }
};
MetA::MetA(DB& d) {
  meetOnce();
  d.layerState<MetB>();
}

TEST_P(DbTest, AStateMayBeMadeFromAnotherButNotFromItself) {
  {
    auto other = database().open();
    ASSERT_TRUE(other);
    // On a fresh handle this makes two states: PlainState comes into being inside the constructor
    // of DependentState, and the next line finds that same object.
    DependentState& dep = (*other)->layerState<DependentState>();
    EXPECT_EQ(&dep.plain, &(*other)->layerState<PlainState>());
    EXPECT_EQ(&(*other)->layerState<DependentState>(), &dep);
  }
  {
    SCOPED_TRACE("both asked for at the same time, the dependent one first or not");
    auto other = database().open();
    ASSERT_TRUE(other);
    std::latch start(8);
    std::vector<PlainState*> plain(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // Odd threads ask for the dependent state and even ones for the plain state directly, so
        // PlainState may be made first by either route. The pointers must agree in both cases.
        plain[static_cast<size_t>(i)] = i % 2 ? &(*other)->layerState<DependentState>().plain
                                              : &(*other)->layerState<PlainState>();
      });
    for (auto& t : threads) t.join();
    for (PlainState* p : plain) EXPECT_EQ(p, &(*other)->layerState<PlainState>());
  }
  struct Case {
    const char* name;
    std::function<void(DB&)> ask;
  };
  for (const Case& c : {Case{"itself", [](DB& d) { d.layerState<SelfState>(); }},
                        Case{"through another", [](DB& d) { d.layerState<CycleA>(); }}}) {
    SCOPED_TRACE(c.name);
    auto other = database().open();
    ASSERT_TRUE(other);
    EXPECT_THROW(c.ask(**other), LayerStateCycle);
    // Nothing stays held: asking again is refused the same way, other states are made.
    EXPECT_THROW(c.ask(**other), LayerStateCycle);
    // The refused makings must not block the handle for a state outside the circle.
    EXPECT_EQ((*other)->layerState<PlainState>().n, 0);
  }
  {
    SCOPED_TRACE("a making that failed is tried again");
    auto other = database().open();
    ASSERT_TRUE(other);
    // The counter is static and a finished run leaves it at 2. Without the reset a later run, such
    // as one on the other backend, would see no throw.
    FailsFirst::tries = 0;
    EXPECT_THROW((*other)->layerState<FailsFirst>(), std::runtime_error);
    FailsFirst& made = (*other)->layerState<FailsFirst>();
    EXPECT_EQ(&(*other)->layerState<FailsFirst>(), &made);
    // Three requests but two makings: the third found the finished state.
    EXPECT_EQ(FailsFirst::tries, 2);
  }
  {
    SCOPED_TRACE("each half of the circle begun on its own thread");
    auto other = database().open();
    ASSERT_TRUE(other);
    // The makers reach this latch through a global pointer, so it has to live until both futures
    // are done and the last request below has run.
    std::latch meet(2);
    bothBeingMade = &meet;
    auto refused = [&](auto ask) {
      // std::launch::async puts each request on its own thread. Deferred, the first would run
      // inside a.get() and wait at the latch for a partner that never comes. ask is copied because
      // the parameter is gone once refused has returned.
      return std::async(std::launch::async, [&, ask] {
        try {
          ask(**other);
        } catch (const LayerStateCycle&) {
          return true;
        }
        return false;
      });
    };
    auto a = refused([](DB& d) { d.layerState<MetA>(); });
    auto b = refused([](DB& d) { d.layerState<MetB>(); });
    // Both threads end up refused. When one is turned away its making is given up, and the other
    // must then make the missing half itself, which asks for the half it is already making.
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    // On one thread now: the latch is already open, so MetA asks for MetB, which asks for MetA
    // again.
    EXPECT_THROW((*other)->layerState<MetA>(), LayerStateCycle);
  }
}

// Slots are handed out as state types are first used, in any build of the layers above: one type
// too many must say what to raise, not just end.
TEST(LayerSlotsDeathTest, OneStateTypeTooManySaysSo) {
  // The threadsafe style starts the test binary anew for the child instead of continuing in a
  // forked copy of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The loop makes 17 calls for 16 slots, so it goes over the limit even if no state type has
  // taken a slot yet. It runs in the child process, so the slots of this process are not used up.
  EXPECT_DEATH(
      {
        for (std::size_t i = 0; i <= detail::kLayerSlots; ++i) (void)detail::nextLayerSlot();
      },
      "^orm: mehr Layer-Zustandstypen als Plätze \\(16\\): kLayerSlots erhöhen\n");
}

TEST_P(DbTest, OpenAppliesOptionsInOrderAndFillsTheHandle) {
  auto keys = StaticKey(std::string(32, 'k'));
  // The prefix is given twice: the options are applied in order, so the later value must replace
  // "first".
  auto other = database().open({AppVersion("1.0 (Build 7)"), EventTypePrefix("first"),
                                EventTypePrefix("vantrel.pelorin"), Encryption(keys)});
  ASSERT_TRUE(other);
  DB& d = **other;
  EXPECT_EQ(d.options().appVersion, "1.0 (Build 7)");
  EXPECT_EQ(d.options().eventTypePrefix, "vantrel.pelorin");
  EXPECT_EQ(d.options().keys, keys);
  // Options that were not given keep the defaults of OpenOptions.
  EXPECT_EQ(d.options().instanceGeo, "local");
  EXPECT_EQ(d.options().defaultSnapshotEach, 100);
  EXPECT_EQ(d.schemaVersion(), 1);
  SchemaVersion(d, 2);
  EXPECT_EQ(d.schemaVersion(), 2);
  EXPECT_FALSE(d.instanceID().IsZero());
  // The identity belongs to the open handle, not to the database: two handles on the same storage
  // differ.
  EXPECT_NE(d.instanceID(), db().instanceID());
  EXPECT_FALSE(d.migrated());
  EXPECT_EQ(d.dialect().name(), onSQLite() ? "sqlite" : "postgres");
  EXPECT_EQ(d.readPool() != nullptr, onSQLite());
  EXPECT_TRUE(d.wake().signal());
  EXPECT_FALSE(d.wake().signal());  // holds one pending signal
  EXPECT_TRUE(d.wake().take());
  EXPECT_FALSE(d.wake().take());
}

TEST_P(DbTest, ConnectionSettings) {
  auto value = [&](Queryer& q, const char* sql) {
    auto row = q.queryRow(bg(), sql);
    EXPECT_TRUE(row) << sql << ": " << row.error().text();
    return row ? (*row)[0] : Value{};
  };
  if (onSQLite()) {
    // SQLite keeps this setting per connection and usually has it off; without it the orphan row
    // in ClassifiesConstraintErrors would be accepted.
    EXPECT_EQ(value(db().q(), "PRAGMA foreign_keys"), Value(int64_t{1}));
    EXPECT_EQ(value(db().q(), "PRAGMA journal_mode"), Value("wal"));
    EXPECT_EQ(value(db().q(), "PRAGMA query_only"), Value(int64_t{0}));
    EXPECT_EQ(value(readQ(db()), "PRAGMA query_only"), Value(int64_t{1}));
    EXPECT_EQ(value(db().q(), "PRAGMA synchronous"), Value(int64_t{2}));  // FULL
  } else {
    EXPECT_EQ(value(db().q(), "SHOW client_encoding"), Value("UTF8"));
    EXPECT_EQ(value(db().q(), "SELECT current_schema()"), Value(database().schema()));
  }
}

TEST_P(DbTest, TxCommitsWhatTheCallbackWrote) {
  makeTable();
  auto st = db().Tx(bg(), [&](Tx& tx) -> Status {
    EXPECT_TRUE(tx.inTx());
    EXPECT_EQ(&tx.db(), &db());
    // Inside a transaction readQ must stay on its connection. SQLite's read pool would not see the
    // uncommitted row counted below.
    EXPECT_EQ(&readQ(tx), &tx.q());
    if (auto s = insert(tx.q(), "a"); !s) return s;
    EXPECT_EQ(count(readQ(tx)), 1);  // its own uncommitted row
    return insert(tx.q(), "b");
  });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(count(db().q()), 2);
  EXPECT_EQ(count(readQ(db())), 2);
}

TEST_P(DbTest, TxRollsBackOnErrorAndReturnsThatError) {
  makeTable();
  const Error mine("mine");
  auto st = db().Tx(bg(), [&](Tx& tx) -> Status {
    // The row is written first, so that the count of 0 at the end shows a rollback and not just an
    // unused transaction.
    EXPECT_TRUE(insert(tx.q(), "a"));
    return fail(mine);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().sameAs(mine));
  EXPECT_EQ(count(db().q()), 0);
}

TEST_P(DbTest, TxRollsBackOnExceptionAndRethrowsIt) {
  makeTable();
  EXPECT_THROW((void)db().Tx(bg(),
                             [&](Tx& tx) -> Status {
                               EXPECT_TRUE(insert(tx.q(), "a"));
                               // Thrown after a successful insert, so both the undoing of the row
                               // and the passing on of the exception are seen.
                               throw std::logic_error("boom");
                             }),
               std::logic_error);
  EXPECT_EQ(count(db().q()), 0);
  // The writer is free again.
  EXPECT_TRUE(db().Tx(bg(), [&](Tx& tx) { return insert(tx.q(), "b"); }));
}

TEST_P(DbTest, ATxHandleKeptPastItsCallbackAnswersTxDone) {
  makeTable();
  for (bool commit : {true, false}) {
    Tx* kept = nullptr;
    (void)db().Tx(bg(), [&](Tx& tx) -> Status {
      // The pointer may be used after the callback because the DB owns the handle object and keeps
      // one per thread; what ends is the transaction behind it.
      kept = &tx;
      if (auto s = insert(tx.q(), commit ? "c" : "r"); !s) return s;
      return commit ? Status{} : fail(Error("undo"));
    });
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(&kept->db(), &db());
    auto w = kept->q().exec(bg(), "INSERT INTO item (id) VALUES ('late')");
    ASSERT_FALSE(w);
    EXPECT_TRUE(is(w.error(), ErrTxDone)) << w.error().text();
    // Reads are refused too: readQ must not fall back to a pool once the handle's transaction is
    // over.
    auto r = readQ(*kept).query(bg(), "SELECT id FROM item");
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrTxDone)) << r.error().text();
  }
  // The one row is "c" from the committed round. "r" was rolled back, and "late" was refused both
  // times.
  EXPECT_EQ(count(db().q()), 1);
}

// The handle belongs to the thread that ran the callback: kept and used from another thread, it
// refuses instead of joining (and sharing the connection of) that thread's later transaction.
TEST_P(DbTest, ATxHandleKeptPastItsCallbackRefusesOnOtherThreads) {
  makeTable();
  Tx* kept = nullptr;
  ASSERT_TRUE(db().Tx(bg(), [&](Tx& tx) -> Status {
    kept = &tx;
    return {};
  }));
  ASSERT_TRUE(db().Tx(bg(), [&](Tx& tx) -> Status {
    if (auto s = insert(tx.q(), "own"); !s) return s;
    // late starts as a success and open as true, so the checks below fail unless the other thread
    // has really replaced both.
    Result<int64_t> late = 0;
    bool open = true;
    // Joined inside the callback, so the second transaction of the owning thread is still open
    // while the other thread uses the handle.
    std::thread([&] {
      late = kept->q().exec(bg(), "INSERT INTO item (id) VALUES ('late')");
      open = kept->txOpen()->load();
    }).join();
    EXPECT_FALSE(late);
    if (!late) {
      EXPECT_TRUE(is(late.error(), ErrTxDone)) << late.error().text();
    }
    // txOpen answers for the calling thread: false there, although this thread's transaction is
    // open at that moment.
    EXPECT_FALSE(open);
    return {};
  }));
  EXPECT_EQ(count(db().q()), 1);
}

// On SQLite an unsynced transaction commits with synchronous=NORMAL; every other statement and
// transaction, also after one that failed, keeps FULL.
TEST_P(DbTest, AnUnsyncedTxRelaxesOnlyItsOwnCommit) {
  if (!onSQLite()) GTEST_SKIP() << "SQLite only";
  makeTable();
  auto level = [&](Queryer& q) {
    auto row = q.queryRow(bg(), "PRAGMA synchronous");
    EXPECT_TRUE(row) << row.error().text();
    return row ? std::get<int64_t>((*row)[0]) : -1;
  };
  for (bool ok : {true, false}) {
    auto st = db().Tx(
        bg(),
        [&](Tx& tx) -> Status {
          EXPECT_EQ(level(tx.q()), 1);  // NORMAL
          if (auto s = insert(tx.q(), ok ? "kept" : "undone"); !s) return s;
          return ok ? Status{} : fail(Error("undo"));
        },
        true);
    EXPECT_EQ(static_cast<bool>(st), ok);
    // The level belongs to the connection, not to the transaction, and SQLite has one writer. If
    // it were not set back, after a commit as well as after a rollback, the next statement would
    // run with NORMAL.
    EXPECT_EQ(level(db().q()), 2);
    ASSERT_TRUE(db().Tx(bg(), [&](Tx& tx) -> Status {
      EXPECT_EQ(level(tx.q()), 2);
      return {};
    }));
  }
  EXPECT_EQ(count(db().q()), 1);
}

TEST_P(DbTest, TxAfterAFailedStatement) {
  makeTable();
  // PostgreSQL aborts the whole transaction and answers COMMIT with ROLLBACK, which Tx reports;
  // SQLite only undoes the failed statement.
  auto st = db().Tx(bg(), [&](Tx& tx) -> Status {
    EXPECT_TRUE(insert(tx.q(), "a"));
    // The duplicate id breaks UNIQUE, but the callback still returns success, so Tx goes on to
    // commit.
    EXPECT_FALSE(insert(tx.q(), "a"));
    return {};
  });
  if (onSQLite()) {
    EXPECT_TRUE(st);
    EXPECT_EQ(count(db().q()), 1);
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "commit unexpectedly resulted in rollback");
    EXPECT_EQ(count(db().q()), 0);
  }
}

TEST_P(DbTest, StatementsOnTheDBInsideItsTxFailFast) {
  makeTable();
  auto st = db().Tx(bg(), [&](Tx& tx) -> Status {
    auto direct = db().q().exec(bg(), "INSERT INTO item (id) VALUES ('x')");
    EXPECT_FALSE(direct);
    if (!direct) {
      EXPECT_TRUE(is(direct.error(), ErrStatementInTx));
    }
    // The refusal covers the read pool as well, although on SQLite its connections do not depend
    // on the writer.
    auto read = readQ(db()).query(bg(), "SELECT id FROM item");
    EXPECT_FALSE(read);
    if (!read) {
      EXPECT_TRUE(is(read.error(), ErrStatementInTx));
    }
    auto nested = db().Tx(bg(), [](Tx&) -> Status { return {}; });
    EXPECT_FALSE(nested);
    if (!nested) {
      EXPECT_TRUE(is(nested.error(), ErrNestedTx));
    }
    // The three refusals leave the transaction itself intact: "y" is committed, and it is the one
    // row counted.
    return insert(tx.q(), "y");
  });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(count(db().q()), 1);
  // Other threads are not refused (on SQLite they wait for the writer).
  std::promise<void> inside;
  auto other = std::async(std::launch::async, [&] {
    inside.get_future().wait();
    return db().q().exec(bg(), "SELECT 1");
  });
  ASSERT_TRUE(db().Tx(bg(), [&](Tx& tx) {
    // Only gives the signal and does not wait for the other thread. On SQLite that statement needs
    // the writer, which is free again once this transaction ends, so waiting here would block
    // both.
    inside.set_value();
    return insert(tx.q(), "z");
  }));
  auto r = other.get();
  EXPECT_TRUE(r) << r.error().text();
}

TEST_P(DbTest, AStatementStopsWhenItsDeadlinePasses) {
  auto r = db().q().exec(bg().withTimeout(100ms), endless());
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded)) << r.error().text();
  // The connection must be usable again after the interrupted statement.
  EXPECT_TRUE(db().q().exec(bg(), "SELECT 1"));
}

TEST_P(DbTest, AStatementStopsWhenItsContextIsCancelled) {
  auto [ctx, cancel] = bg().withCancel();
  auto running =
      std::async(std::launch::async, [&, ctx = ctx] { return db().q().queryRow(ctx, endless()); });
  // Gives the statement time to start, so that the cancellation meets it while it runs.
  std::this_thread::sleep_for(100ms);
  cancel->request_stop();
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().text();
  EXPECT_TRUE(db().q().exec(bg(), "SELECT 1"));
}

TEST_P(DbTest, ACancelledStatementInsideTxRollsItBack) {
  makeTable();
  auto st = db().Tx(bg(), [&](Tx& tx) -> Status {
    if (auto s = insert(tx.q(), "a"); !s) return s;
    auto r = tx.q().exec(bg().withTimeout(100ms), endless());
    if (!r) return fail(r.error());
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrDeadlineExceeded)) << st.error().text();
  EXPECT_EQ(count(db().q()), 0);
  // The writer must have been released by the failed transaction, or this one could not begin.
  EXPECT_TRUE(db().Tx(bg(), [&](Tx& tx) { return insert(tx.q(), "b"); }));
}

// SQLite rolls the transaction back by itself when an UPDATE in it is interrupted; PostgreSQL
// keeps it open but refuses its statements. Either way nothing of it may be stored, whatever the
// callback does after the failure.
TEST_P(DbTest, StatementsAfterAnInterruptedUpdateNeverRunOutsideTheTx) {
  const std::string slowUpdate =
      onSQLite() ? "UPDATE item SET n = (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                   "FROM c) SELECT COUNT(*) FROM c)"
                 : "UPDATE item SET n = (SELECT 1 FROM pg_sleep(600))";
  for (bool callbackFails : {true, false}) {
    SCOPED_TRACE(callbackFails ? "callback returns the error" : "callback ignores the error");
    makeTable();
    auto st = db().Tx(bg(), [&](Tx& tx) -> Status {
      // The UPDATE needs a row to compute n for; on an empty table it would end at once instead of
      // running into its deadline.
      EXPECT_TRUE(insert(tx.q(), "a"));
      auto cut = tx.q().exec(bg().withTimeout(100ms), slowUpdate);
      EXPECT_FALSE(cut);
      // After SQLite's own rollback the connection is outside a transaction, so an insert that
      // reached it would be stored at once. It has to be refused before that.
      auto later = insert(tx.q(), "b");
      EXPECT_FALSE(later);
      if (onSQLite() && !later) {
        EXPECT_TRUE(is(later.error(), ErrTxDone)) << later.error().text();
      }
      auto read = tx.q().query(bg(), "SELECT id FROM item");
      EXPECT_FALSE(read);
      if (callbackFails) return cut ? Status{} : fail(cut.error());
      // Even with success from the callback Tx must fail, or the caller would take lost writes for
      // stored ones.
      return {};
    });
    EXPECT_FALSE(st);
    EXPECT_EQ(count(db().q()), 0);
    ASSERT_TRUE(db().q().exec(bg(), "DROP TABLE item"));
  }
}

TEST_P(DbTest, TxEndsWithTheContextOfItsBegin) {
  makeTable();
  auto [ctx, cancel] = bg().withCancel();
  auto st = db().Tx(ctx, [&](Tx& tx) -> Status {
    auto s = insert(tx.q(), "a");
    // Cancelled after the last statement succeeded: s is a success, so the error comes from Tx
    // refusing to commit under an ended context.
    cancel->request_stop();
    return s;
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrCanceled));
  EXPECT_EQ(count(db().q()), 0);
}

TEST_P(DbTest, ReadersRunBesideAnOpenWriteTransaction) {
  makeTable();
  ASSERT_TRUE(insert(db().q(), "committed"));
  constexpr int kReaders = 4;
  std::promise<void> writing, done;
  auto writer = std::async(std::launch::async, [&] {
    return db().Tx(bg(), [&](Tx& tx) -> Status {
      if (auto s = insert(tx.q(), "pending"); !s) return s;
      writing.set_value();
      // Holds the transaction open until the readers are done, so their reads fall between its
      // insert and its commit.
      done.get_future().wait();
      return {};
    });
  });
  writing.get_future().wait();

  // Each reader keeps its cursor open until all of them hold one.
  std::latch allOpen(kReaders);
  auto read = [&] {
    auto rows = readQ(db()).query(bg().withTimeout(10s), "SELECT id FROM item");
    if (!rows) return rows.error().text();
    if (!rows->next()) return std::string("no row");
    std::string first = std::get<std::string>(rows->row()[0]);
    allOpen.count_down();
    // Waits with the cursor open, so four reads have to be in progress at once beside the writer.
    allOpen.wait();
    while (rows->next()) first += "+" + std::get<std::string>(rows->row()[0]);
    return first;
  };
  std::vector<std::future<std::string>> readers;
  for (int i = 0; i < kReaders; ++i) readers.push_back(std::async(std::launch::async, read));
  // A reader that saw the uncommitted row would return "committed+pending" or the two in the other
  // order.
  for (auto& r : readers) EXPECT_EQ(r.get(), "committed");
  done.set_value();
  ASSERT_TRUE(writer.get());
  EXPECT_EQ(count(readQ(db())), 2);
}

TEST_P(DbTest, TheReadPoolRefusesWrites) {
  if (!onSQLite()) GTEST_SKIP() << "PostgreSQL has no read pool; readQ uses the main pool";
  makeTable();
  auto r = readQ(db()).exec(bg(), "INSERT INTO item (id) VALUES ('x')");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "attempt to write a readonly database");
  ASSERT_NE(dbErrorInfo(r.error()), nullptr);
  // The low byte of an extended SQLite code is the primary code: 264, for example, gives 264 &
  // 0xff = 8.
  EXPECT_EQ(dbErrorInfo(r.error())->sqliteCode & 0xff, 8);  // SQLITE_READONLY
  EXPECT_EQ(count(db().q()), 0);
}

TEST_P(DbTest, TableColumns) {
  auto missing = db().dialect().tableColumns(db().q(), "no_such_table");
  ASSERT_TRUE(missing) << missing.error().text();
  // An unknown table is an empty list and not an error, so callers can use this to ask whether a
  // table exists.
  EXPECT_TRUE(missing->empty());
  makeTable();
  auto cols = db().dialect().tableColumns(db().q(), "item");
  ASSERT_TRUE(cols) << cols.error().text();
  // Sorted before comparing, so the test does not depend on the order in which the dialect lists
  // the columns.
  std::sort(cols->begin(), cols->end());
  EXPECT_EQ(*cols, (std::vector<std::string>{"b", "f", "id", "n", "s"}));
}

TEST_P(DbTest, ClassifiesConstraintErrors) {
  makeTable();
  // The reference to item (id) is possible because that column is UNIQUE, though it is not a
  // primary key.
  ASSERT_TRUE(db().q().exec(
      bg(), "CREATE TABLE child (id TEXT PRIMARY KEY, parent TEXT NOT NULL REFERENCES item (id))"));
  ASSERT_TRUE(insert(db().q(), "a"));

  auto dup = insert(db().q(), "a");
  ASSERT_FALSE(dup);
  const DbErrorInfo* info = dbErrorInfo(dup.error());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->kind, DbErrorKind::Unique);
  std::string text = dup.error().text();
  // The databases word this differently, SQLite with UNIQUE in capitals and PostgreSQL with
  // "duplicate key", so the search is done in lower case for either word.
  std::transform(text.begin(), text.end(), text.begin(), ::tolower);
  EXPECT_TRUE(text.find("unique") != std::string::npos ||
              text.find("duplicate") != std::string::npos)
      << dup.error().text();

  auto orphan = db().q().exec(bg(), "INSERT INTO child (id, parent) VALUES (?, ?)", {"c", "zz"});
  ASSERT_FALSE(orphan);
  ASSERT_NE(dbErrorInfo(orphan.error()), nullptr);
  EXPECT_EQ(dbErrorInfo(orphan.error())->kind, DbErrorKind::ForeignKey);

  // parent is left out and has no default, so it becomes NULL and breaks NOT NULL before any
  // reference matters.
  auto null = db().q().exec(bg(), "INSERT INTO child (id) VALUES (?)", {"d"});
  ASSERT_FALSE(null);
  ASSERT_NE(dbErrorInfo(null.error()), nullptr);
  EXPECT_EQ(dbErrorInfo(null.error())->kind, DbErrorKind::NotNull);

  // A wrapped error still carries its details.
  const Error wrapped = wrap(orphan.error(), "repo");
  ASSERT_NE(dbErrorInfo(wrapped), nullptr);
  if (!onSQLite()) {
    EXPECT_EQ(info->sqlstate, "23505");
    // PostgreSQL builds the names of unnamed constraints from table, column and kind: item, id and
    // key here, child, parent and fkey below.
    EXPECT_EQ(info->constraint, "item_id_key");
    EXPECT_EQ(dbErrorInfo(wrapped)->sqlstate, "23503");
    EXPECT_EQ(dbErrorInfo(wrapped)->constraint, "child_parent_fkey");
  }
}

TEST_P(DbTest, RefusesAWrongArgumentCount) {
  // One placeholder and two arguments: the surplus must be an error and not be dropped silently.
  auto r = db().q().exec(bg(), "SELECT ?", {int64_t{1}, int64_t{2}});
  EXPECT_FALSE(r);
}

// Many threads on few connections (SQLite's one writer; on PostgreSQL all but two held
// elsewhere): transactions, writes and reads on both pools, some callers giving up at any moment.
// Every patient call succeeds, and exactly the transactions reported committed are stored.
TEST_P(DbTest, ManyThreadsShareFewConnectionsWithoutLosingAWrite) {
  makeTable();
  std::vector<Pool::Lease> parked;
  if (!onSQLite()) {
    for (int i = 0; i < 8; ++i) {
      auto l = db().pool().acquire(bg());
      ASSERT_TRUE(l) << l.error().text();
      parked.push_back(std::move(*l));
    }
  }
  std::atomic<int> committed{0}, failures{0};
  std::mutex mu;
  std::string firstFailure;  // guarded by mu
  std::vector<std::jthread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      // True for threads 0, 3, 6 and 9, so 4 threads give up after 1ms and 8 are patient.
      const bool impatient = t % 3 == 0;
      for (int i = 0; i < 40; ++i) {
        const Context ctx = bg().withTimeout(impatient ? 1ms : 30s);
        Status st;
        switch (i % 4) {
          case 0:
            // The ids are unique by thread and round, so a failed insert cannot be blamed on a
            // duplicate. A transaction counts once Tx has reported success, whether its thread is
            // patient or not.
            st = db().Tx(ctx, [&](Tx& tx) { return insert(tx.q(), fmt::format("{}-{}", t, i)); });
            if (st) ++committed;
            break;
          case 1: {
            auto r = db().q().queryRow(ctx, "SELECT COUNT(*) FROM item");
            if (!r) st = fail(r.error());
            break;
          }
          case 2: {
            // Matches no row, yet it is a write and competes for the writer on SQLite.
            auto r = db().q().exec(ctx, "UPDATE item SET n = n WHERE id = 'none'");
            if (!r) st = fail(r.error());
            break;
          }
          default: {
            auto rows = readQ(db()).query(ctx, "SELECT id FROM item");
            if (!rows) {
              st = fail(rows.error());
              break;
            }
            while (rows->next()) {
            }
            st = rows->err();
          }
        }
        // A passed deadline is accepted from the impatient threads alone; any other error, or a
        // patient thread's deadline, counts as a failure.
        if (st || (impatient && (is(st.error(), ErrDeadlineExceeded)))) continue;
        ++failures;
        std::lock_guard lk(mu);
        if (firstFailure.empty()) firstFailure = st.error().text();
      }
    });
  }
  // Destroying a jthread joins it, so firstFailure can be read below without the lock.
  threads.clear();
  EXPECT_EQ(failures, 0) << firstFailure;
  // Gives the parked connections back first, as they would otherwise count as open but not idle in
  // the last check.
  parked.clear();
  EXPECT_EQ(count(db().q()), committed.load());
  // The 8 patient threads each run 40 rounds, a quarter of them transactions, so at least 80 must
  // be committed; the impatient ones may add to that.
  EXPECT_GE(committed, 8 * 10);
  // Equal numbers mean that no call, not even one cut off by its deadline, has kept a connection.
  EXPECT_EQ(db().pool().openConnections(), db().pool().idleConnections());
}

}  // namespace
}  // namespace orm
