/*
 * Tests Received along the whole path that a submission takes: record appends its events under the
 * tenant, the background worker projects them, and awaitProjected holds the test back until the
 * rows are there. Only then is the query run, with no, one and several statuses, and the statuses
 * it reports are compared with those asked for.
 */
#include "internal/storage/repositories/submission_read_repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "internal/storage/repositories/repository_testing.h"
#include "orm/crud/query.h"
#include "orm/es/aggregate.h"

namespace repositories {
namespace {

using namespace std::chrono_literals;
using testsupport::at;

class SubmissionReadRepositoryTest : public testsupport::RepositoryTest {
 protected:
  // A submission of the tenant received at `when`, with the events that follow the receipt.
  template <class... P>
  void record(const domain::Tenant& t, const orm::Time& when, const P&... events) {
    // A new aggregate per call, so each call adds one row to the read model, however many events
    // it carries.
    auto sub = orm::New<domain::Submission>(db());
    auto r = orm::Append(*sub, orm::WithTenant(bg(), t.OrmTenantID),
                         domain::SubmissionReceived{.At = when, .Origin = "https://shop.example"},
                         events...);
    // A fatal failure leaves only this helper, not the test. The missing row then shows up again
    // as a timeout in awaitProjected.
    ASSERT_TRUE(r) << r.error().text();
  }

  // Only the background worker writes the read model; wait until it holds n rows of the tenant.
  void awaitProjected(const domain::Tenant& t, int64_t n) {
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    int64_t seen = -1;
    while (std::chrono::steady_clock::now() < giveUp) {
      auto c = orm::Query<domain::Submission>(db(), orm::WithTenant(bg(), t.OrmTenantID)).Count();
      ASSERT_TRUE(c) << c.error().text();
      // The count has to match exactly, so n must be the number of all submissions recorded for
      // the tenant so far. With a smaller n the wait can miss its moment and run into the timeout.
      if ((seen = *c) == n) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the worker projected " << seen << " of " << n << " submissions";
  }
};

ORM_STORAGE_TESTS(SubmissionReadRepositoryTest);

TEST_P(SubmissionReadRepositoryTest, ReceivedTakesAsManyStatusesAsGiven) {
  const domain::Tenant shop = tenant("shop");
  // Creates the ORM's tenant under the ID that the domain tenant already carries; record appends
  // in that scope.
  ASSERT_TRUE(db().tenants().Create(bg(), {.ID = shop.OrmTenantID, .Name = shop.Name}));
  const orm::Time day = at("2026-05-01T10:00:00Z");
  record(shop, day);  // received
  record(shop, day, domain::SubmissionQuarantinedEvent{.Score = 9});
  // A released submission has none of the statuses asked for below, just like the plain received
  // one, so neither may turn up in a result.
  record(shop, day, domain::SubmissionQuarantinedEvent{.Score = 9},
         domain::SubmissionReleased{.By = "anna"});
  record(shop, day, domain::SubmissionQuarantinedEvent{.Score = 9},
         domain::SubmissionDiscardedEvent{.By = "anna"});
  record(shop, day, domain::SubmissionBlocked{.Reason = "honeypot"});
  record(shop, day, domain::SubmissionSendFailed{.Error = "550", .Attempt = 5});
  record(shop, day, domain::SubmissionSent{.Route = "relay", .At = day});
  record(shop, day.add(-48h), domain::SubmissionSent{.Route = "relay", .At = day});  // too early
  awaitProjected(shop, 8);

  struct Case {
    std::vector<std::string> statuses;
  };
  // An empty list, a single placeholder and a list with separators. Each wanted status has exactly
  // one row in the time range, so the result must equal the list itself.
  for (const Case& c : {
           Case{{}},
           Case{{"sent"}},
           Case{{"sent", "blocked", "discarded", "quarantined", "failed"}},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.statuses));
    std::vector<std::string> got;
    // The range starts at 09:00, or 08:59:59 with the second that Received adds. The rows of 10:00
    // are inside, the one from two days before is not, although it is sent too.
    auto st = SubmissionReadRepository(db()).Received(
        bg(), day.add(-1h), c.statuses,
        [&](const std::string& scope, const orm::Time& when, const std::string& status) {
          EXPECT_EQ(scope, shop.OrmTenantID.String());
          EXPECT_EQ(when, day);
          got.push_back(status);
        });
    EXPECT_TRUE(st) << st.error().text();
    std::vector<std::string> want = c.statuses;
    // The statement has no ORDER BY, so both sides are sorted. Comparing lists instead of sets
    // still catches a row that is reported twice.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace repositories
