/*
 * Checks the glob matcher for event names and the delivery of stored events to reactors: which
 * events reach a function, how far the checkpoint moves, what a failure rolls back and how two
 * workers share a backlog. The storage tests register reactors, append events, run a Worker or
 * processReactor and then compare the recorded calls with the stored checkpoint. Rows in the seen
 * table are written through the reactor's transaction and so show what was committed, while
 * captured vectors and counters also keep calls that were rolled back.
 */
#include "orm/worker/reactor.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "orm/base/clock.h"
#include "orm/es/eventtypes.h"
#include "orm/worker/reactor_glob.h"
#include "orm/worker/worker_state.h"
#include "orm/worker/worker_testing.h"

namespace orm {
namespace {

using testsupport::Tally;
using testsupport::TallyAdded;
using testsupport::Ticket;
using testsupport::TicketMoved;
using testsupport::TicketOpened;

// The long rows force the matcher to retry its stars: in "a*b?c*x" against "abxbbxdbxebxczzx" the
// part "b?c" fits only the last "bxc", so the first star has to give up several earlier "b"s. "λ"
// is more than one byte in UTF-8, so "?" has to take a whole character and not a byte. A class may
// name "/" itself, although "*" and "?" stop at it.
TEST(GlobMatch, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"*", "submission.received", true},
      {"*", "a/b", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"submission.*", "submission.received", true},
      {"*.received", "submission.received", true},
      {"*.received", "submission.sent", false},
      {"a*", "a/b", false},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"?", "a", true},
      {"?", "λ", true},
      {"?", "/", false},
      {"a?c", "ac", false},
      {"[^a]", "b", true},
      {"[^a]", "a", false},
      {"[^a]", "", false},
      {"[a-c]x", "bx", true},
      {"[a-c]", "d", false},
      {"[^a-c]", "d", true},
      {"[α-ω]", "λ", true},
      {"[a/]", "/", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"a\\?", "a?", true},
      {"[\\]a]", "]", true},
      {"[\\-]", "-", true},
      // Malformed patterns match nothing, also where the part before the fault would match.
      {"[", "a", false},
      {"[^", "a", false},
      {"[a-", "a", false},
      {"[]a]", "]", false},
      {"[-]", "-", false},
      {"[x-]", "x", false},
      {"\\", "\\", false},
      {"a[", "a", false},
      {"submission.*[", "submission.received", false},
      {"x[", "y", false},
  };
  // EXPECT rather than ASSERT, so one run reports each row that differs.
  for (const auto& c : cases)
    EXPECT_EQ(globMatch(c.pattern, c.name), c.want) << c.pattern << " vs " << c.name;
}

// Gives the tests a clock they can move, a seen table and a recording reactor. The reactors hold
// references to locals of the test, so they must not run after the test body has ended.
class ReactorTest : public testsupport::WorkerTest {
 protected:
  // The handle's clock: frozen unless a test moves it.
  ManualClock clock_;
  std::vector<Option> openOptions() const override { return {WithClock(clock_)}; }

  // The stored type name of a ticket event.
  std::string full(std::string_view event) {
    // Reactors see ev.Type in this stored form with version 1, whereas their patterns are matched
    // against the short name, such as "ticket.opened".
    return fullTypeName(model<Ticket>().es->prefix, event, 1);
  }
  // A reactor that records what it was called with, and whose effects go through its
  // transaction.
  Reactor recorder(std::string name, std::string pattern, std::vector<std::string>& seen) {
    // An entry reads "<stored type>#<aggregate seq>". The vector is captured by reference and has
    // to outlive the runs of the reactor.
    return Reactor{typeid(Ticket), std::move(name), std::move(pattern),
                   [&seen](const Context& ctx, const CloudEvent& ev, Tx& tx) -> orm::Status {
                     // Outside the transaction: the entry stays even if the insert below fails.
                     seen.push_back(fmt::format("{}#{}", ev.Type, ev.AggregateSeq));
                     // seq is the primary key, so an event handled again after its commit fails
                     // here instead of passing unnoticed.
                     auto r = tx.q().exec(ctx, "INSERT INTO seen (seq) VALUES (?)", {ev.Sequence});
                     if (!r) return fail(r.error());
                     return {};
                   }};
  }
  void SetUp() override {
    WorkerTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function; without this
    // check the code below would go on to use a database that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db().q().exec(bg(), "CREATE TABLE seen (seq BIGINT PRIMARY KEY)"));
  }
};

// Four events are stored: 1 to 3 for the first ticket, 4 for the second. Event 2 loses its known
// type, so "*" gets three of them and "ticket.opened" gets 1 and 4, yet both checkpoints must end
// at 4; a checkpoint that stopped at the last match would offer passed events again.
TEST_P(ReactorTest, CheckpointsPassEventsThatDoNotMatch) {
  std::vector<std::string> all, opened;
  AddReactor<Ticket>(db(), "all", "*",
                     [&](const Context&, const CloudEvent& ev, Tx&) -> orm::Status {
                       all.push_back(ev.Type);
                       return {};
                     });
  addReactor(db(), recorder("opened", "ticket.opened", opened));
  auto t = New<Ticket>(db());
  ASSERT_TRUE(Append(*t, inA(), TicketOpened{"a"}, TicketMoved{"b"}, TicketMoved{"c"}));
  auto u = New<Ticket>(db());
  ASSERT_TRUE(Append(*u, inA(), TicketOpened{"d"}));
  // An event whose type is not in the dictionary has no short name to match.
  ASSERT_TRUE(db().q().exec(bg(), "UPDATE ticket_events SET type_id = 999 WHERE seq = 2"));

  Worker(db()).processOnce(bg());
  EXPECT_EQ(all, (std::vector<std::string>{full("ticket.opened"), full("ticket.moved"),
                                           full("ticket.opened")}));
  // Both entries end in #1 because each ticket counts its own events; their positions in the whole
  // stream are 1 and 4.
  EXPECT_EQ(opened,
            (std::vector<std::string>{full("ticket.opened") + "#1", full("ticket.opened") + "#1"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM seen"), 2);
  EXPECT_EQ(checkpoint("view:all"), 4);
  EXPECT_EQ(checkpoint("view:opened"), 4);
}

// Event 1 commits, event 2 fails and event 3 is not reached, so the checkpoint stays at 1. The
// second run has to resume at event 2.
TEST_P(ReactorTest, AFailingEventIsOfferedAgain) {
  int calls = 0;
  bool failing = true;
  AddReactor<Tally>(
      db(), "flaky", "tally.*",
      [&](const Context& ctx, const CloudEvent& ev, Tx& tx) -> orm::Status {
        ++calls;
        // The write comes before the failure, so that there is something to roll back.
        if (auto r = tx.q().exec(ctx, "INSERT INTO seen (seq) VALUES (?)", {ev.Sequence}); !r)
          return fail(r.error());
        if (failing && ev.Sequence == 2) return failf("not now");
        return {};
      });
  auto t = New<Tally>(db());
  ASSERT_TRUE(Append(*t, bg(), TallyAdded{1}, TallyAdded{2}, TallyAdded{3}));
  // The reactor is run directly rather than through a Worker, because the test needs the returned
  // status.
  const Reactor& r = *reactorsOf(db()).at(0);
  auto st = processReactor(db(), bg(), r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "not now");
  EXPECT_EQ(checkpoint("view:flaky"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM seen"), 1);  // the failed event's write was rolled back

  failing = false;
  ASSERT_TRUE(processReactor(db(), bg(), r));
  // Events 1 and 2 in the first run, 2 and 3 in the second: the counter is no part of the
  // transaction and keeps the failed call.
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(checkpoint("view:flaky"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM seen"), 3);
}

// Event 1 lies only in the archive table and event 2 only in the live one; the reactor must get
// both, in order. The stray reactor names a type that is not a model, and must neither be called
// nor leave a checkpoint.
TEST_P(ReactorTest, ArchivedEventsAreOfferedAndOtherModelsLeftAlone) {
  std::vector<std::string> seen;
  addReactor(db(), recorder("archive", "*", seen));
  struct NotAModel {};
  addReactor(db(), Reactor{typeid(NotAModel), "stray", "*",
                           [](const Context&, const CloudEvent&, Tx&) -> orm::Status {
                             return failf("never called");
                           }});
  auto t = New<Ticket>(db());
  ASSERT_TRUE(Append(*t, inA(), TicketOpened{"a"}, TicketMoved{"b"}));
  // Copied before it is deleted; SELECT * relies on both tables having the same columns in the
  // same order.
  ASSERT_TRUE(db().q().exec(
      bg(), "INSERT INTO ticket_events_archive SELECT * FROM ticket_events WHERE seq = 1"));
  ASSERT_TRUE(db().q().exec(bg(), "DELETE FROM ticket_events WHERE seq = 1"));
  Worker(db()).processOnce(bg());
  EXPECT_EQ(seen,
            (std::vector<std::string>{full("ticket.opened") + "#1", full("ticket.moved") + "#2"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tsrn_checkpoints WHERE consumer = 'view:stray'"), 0);
}

// A single call has to work through all 1100 events; a run that ended early would leave both the
// call count and the checkpoint short.
TEST_P(ReactorTest, PagesThroughLongBacklogs) {
  int calls = 0;
  AddReactor<Tally>(db(), "count", "tally.added",
                    [&](const Context&, const CloudEvent&, Tx&) -> orm::Status {
                      ++calls;
                      return {};
                    });
  auto t = New<Tally>(db());
  appendMany(*t, bg(), 1100, TallyAdded{1});
  ASSERT_TRUE(processReactor(db(), bg(), *reactorsOf(db()).at(0)));
  EXPECT_EQ(calls, 1100);
  EXPECT_EQ(checkpoint("view:count"), 1100);
}

// Two instances on one database, a backlog longer than one lease: every event is handled once,
// and never by an instance whose lease has lapsed. Time is injected: each handled event takes one
// second of both the wall clock (lease rows) and the workers' clock (trust in held leases).
TEST_P(ReactorTest, ABacklogLongerThanTheLeaseIsHandledOnceAcrossInstances) {
  std::atomic<int64_t> elapsed{0};
  clock_.set(Time::fromUnix(1800000000));
  auto steady = [&] {
    // Only elapsed moves this clock: after five handled events it reads one hour and five seconds.
    return Worker::Clock::time_point(std::chrono::hours(1) + std::chrono::seconds(elapsed.load()));
  };

  // A second handle on the same database, sharing the test's clock, so both instances judge lease
  // expiry by the same time.
  auto opened = database().open({WithClock(clock_)});
  ASSERT_TRUE(opened);
  DB& other = **opened;
  registerModels(other);
  ASSERT_TRUE(Migrate(other, bg()));
  Worker a(db(), backgroundOf(db()), steady);
  Worker b(other, backgroundOf(other), steady);

  constexpr int kEvents = 40;
  std::mutex mu;
  std::map<int64_t, std::vector<std::string>> handled;
  std::vector<std::string> lapsed;
  bool otherRan = false;
  // who is captured by copy because the parameter ends with this call; self leads on to the
  // database handle, which outlives the runs.
  auto reactor = [&](DB& self, const std::string& who) {
    return [&, who](const Context& ctx, const CloudEvent& ev, Tx& tx) -> orm::Status {
      auto row = tx.q().queryRow(
          ctx, "SELECT holder, expires_at FROM tsrn_leases WHERE name = 'worker:view:count'");
      if (!row) return fail(row.error());
      auto expires = parseTime(std::get<std::string>((*row)[1]));
      // The lease counts as held only if the row names this instance and its expiry lies after the
      // current time; an unreadable expiry counts as lapsed.
      const bool mine = std::get<std::string>((*row)[0]) == self.instanceID().String() && expires &&
                        expires->after(clock_.now());
      {
        std::lock_guard lk(mu);
        handled[ev.Sequence].push_back(who);
        if (!mine) lapsed.push_back(fmt::format("{}#{}", who, ev.Sequence));
      }
      // Time moves after the check, so an event is judged by the time at which its handling began.
      elapsed += 1;
      clock_.advance(std::chrono::seconds(1));
      // The other instance, seeing the lease lapse, takes it over at once. On SQLite this
      // transaction holds the write lock, so there the other instance gets its turn after it.
      if (!mine && who == "a" && !otherRan && !onSQLite()) {
        otherRan = true;
        // Reached only once a has been caught working on a lapsed lease: b then gets the chance to
        // handle the same event, which would show up as a second entry in handled.
        b.processOnce(ctx);
      }
      return {};
    };
  };
  // Both reactors carry the name "count" and therefore share one lease and one checkpoint.
  AddReactor<Tally>(db(), "count", "tally.added", reactor(db(), "a"));
  AddReactor<Tally>(other, "count", "tally.added", reactor(other, "b"));
  auto t = New<Tally>(db());
  appendMany(*t, bg(), kEvents, TallyAdded{1});

  // A turn may end before the backlog does, so the instances alternate; the limit of 50 rounds
  // keeps the test from hanging when neither makes progress.
  for (int round = 0; round < 50 && static_cast<int>(handled.size()) < kEvents; ++round) {
    a.processOnce(bg());
    b.processOnce(bg());
  }
  EXPECT_EQ(handled.size(), static_cast<size_t>(kEvents));
  for (const auto& [seq, by] : handled)
    EXPECT_EQ(by.size(), 1u) << "seq " << seq << " by " << fmt::format("{}", fmt::join(by, ","));
  EXPECT_TRUE(lapsed.empty()) << fmt::format("{}", fmt::join(lapsed, ", "));
  EXPECT_EQ(checkpoint("view:count"), kEvents);
}

ORM_STORAGE_TESTS(ReactorTest);

}  // namespace
}  // namespace orm
