/*
 * Prepares the database state that worker tests start from and reads back what they leave behind.
 * SetUp registers the models and then migrates; a test appends events with appendMany and inspects
 * the result through the query helpers, all on the same db(). A failed read in count, checkpoint
 * or snapshotSeqs records a test failure and yields a fallback value, so the test body keeps
 * running.
 */
#pragma once
// Test support for the background worker: a migrated database with two event-sourced models, a
// tenant-bound Ticket and a tenant-free Tally, and small readers of what the worker wrote.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orm/es/aggregate.h"
#include "orm/migrate/migrate.h"
#include "orm/sql/storage_testing.h"
#include "orm/worker/projection.h"
#include "orm/worker/worker.h"

namespace orm::testsupport {

struct TicketOpened {
  std::string Title;
  ORM_FIELDS(TicketOpened, ORM_M(Title))
};
struct TicketMoved {
  std::string State;
  ORM_FIELDS(TicketMoved, ORM_M(State))
};

struct Ticket : Aggregate {
  std::string Title;
  std::string State;
  int64_t Changes = 0;
  orm::Status Apply(const Event& e) {
    if (auto* p = e.as<TicketOpened>()) {
      Title = p->Title;
      State = "open";
    }
    if (auto* p = e.as<TicketMoved>()) State = p->State;
    // Counts every event applied, whichever payload it holds: an open followed by a move gives 2.
    ++Changes;
    return {};
  }
  ORM_FIELDS(Ticket, ORM_M(Title), ORM_M(State), ORM_M(Changes))
};

struct TallyAdded {
  int64_t N = 0;
  ORM_FIELDS(TallyAdded, ORM_M(N))
};

// Events is kept apart from Sum so that amounts which cancel still show: adding 5 and then -5
// leaves Sum at 0 but Events at 2.
struct Tally : Aggregate {
  int64_t Sum = 0;
  int64_t Events = 0;
  orm::Status Apply(const Event& e) {
    if (auto* p = e.as<TallyAdded>()) Sum += p->N;
    ++Events;
    return {};
  }
  ORM_FIELDS(Tally, ORM_M(Sum), ORM_M(Events))
};

class WorkerTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // A fatal failure or skip in the base SetUp only returns from that function, so it must be
    // checked here before db() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    registerModels(db());
    auto st = Migrate(db(), bg());
    ASSERT_TRUE(st) << st.error().text();
  }

  // Extra models of a test; registered before Migrate.
  virtual void registerMore(DB&) {}

  void registerModels(DB& d) {
    Register<Ticket>(d, ModelKind::EventSourced,
                     {Events({E<TicketOpened>("ticket.opened"), E<TicketMoved>("ticket.moved")})});
    Register<Tally>(d, ModelKind::EventSourced,
                    {TenantFree(), Events({E<TallyAdded>("tally.added")})});
    registerMore(d);
  }

  static Context inA() { return WithTenant(bg(), SingleTenant); }

  template <class T>
  const Model& model() {
    const Model* m = db().registry().find(typeid(T));
    EXPECT_NE(m, nullptr);
    return *m;
  }

  // Appends n events of `payload` in batches of up to 100.
  template <class P>
  void appendMany(Aggregate& a, const Context& ctx, int n, const P& payload) {
    // For n = 250 the batches are 100, 100 and 50; zero or a negative n appends nothing.
    while (n > 0) {
      std::vector<StagedPayload> batch;
      for (int i = 0; i < std::min(n, 100); ++i) batch.push_back(payloadOf(payload));
      // The size must be taken before the batch is moved from below.
      n -= static_cast<int>(batch.size());
      auto r = appendEvents(a, ctx, std::move(batch));
      // A failure ends this helper only; the calling test continues unless it checks
      // HasFatalFailure.
      ASSERT_TRUE(r) << r.error().text();
    }
  }

  // Returns the first column of the first row, which must hold an int64_t. A failed query or a
  // NULL, such as SUM over no rows, gives -1, but only the failure fails the test.
  int64_t count(const std::string& sql, const Args& args = {}) {
    auto r = db().q().queryRow(bg(), sql, args);
    EXPECT_TRUE(r) << r.error().text() << " in " << sql;
    if (!r || isNull((*r)[0])) return -1;
    return std::get<int64_t>((*r)[0]);
  }

  int64_t checkpoint(const std::string& consumer, const std::string& geo = "local") {
    auto cp = getCheckpoint(bg(), db().q(), consumer, geo);
    EXPECT_TRUE(cp) << cp.error().text();
    return cp ? *cp : -1;
  }

  // aggregate_seq values of an aggregate's snapshots, ascending.
  std::vector<int64_t> snapshotSeqs(const std::string& table, const ID& id) {
    // The table name is concatenated because SQL parameters can't stand for identifiers; the id is
    // bound.
    auto rows = db().q().query(bg(),
                               "SELECT aggregate_seq FROM \"" + table +
                                   "_snapshots\" WHERE aggregate_id = ? ORDER BY aggregate_seq",
                               {id.String()});
    EXPECT_TRUE(rows) << rows.error().text();
    std::vector<int64_t> out;
    if (!rows) return out;
    while (rows->next()) out.push_back(std::get<int64_t>(rows->row()[0]));
    return out;
  }
};

}  // namespace orm::testsupport
