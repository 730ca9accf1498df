/*
 * Runs the mail queue against a database with a manual clock: due times, order and limit, status
 * updates, the daily count and the cleanup of old mail. The fixture creates one tenant, and its
 * mail helper queues through Enqueue itself, so the tests work on rows written the regular way.
 * Creation times are stamped on insert, so tests that depend on them change them afterwards with
 * backdate.
 */
#include "internal/storage/repositories/outbound_repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "internal/storage/repositories/repository_testing.h"

namespace repositories {
namespace {

using namespace std::chrono_literals;
using testsupport::at;

class OutboundRepositoryTest : public testsupport::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    site = tenant("a");
  }

  // Returns the mail as Enqueue left it, including its ID and filled-in fields. A failed insert is
  // reported but does not stop the test, since ASSERT cannot be used in a function that returns a
  // value.
  domain::OutboundMail mail(const domain::Tenant& t, std::string status = "pending",
                            orm::Time next = {}, bool confirmation = false) {
    domain::OutboundMail m{.TenantID = t.ID,
                           .SubmissionID = orm::NewID(),
                           .Recipient = t.Recipient,
                           .Subject = "s",
                           .Body = "b",
                           .Confirmation = confirmation,
                           .Status = std::move(status),
                           .NextAttemptAt = next};
    auto st = outbound().Enqueue(bg(), m);
    EXPECT_TRUE(st) << st.error().text();
    return m;
  }
  OutboundRepository outbound() { return OutboundRepository(db()); }

  domain::Tenant site;
};

TEST_P(OutboundRepositoryTest, EnqueueMakesAMailDueNow) {
  const orm::Time now = at("2024-06-01T12:00:00Z");
  clock_.set(now);
  // The empty status must come back as "pending" in the caller's record, which is checked below.
  domain::OutboundMail due = mail(site, "");
  domain::OutboundMail later = mail(site, "", now.add(1h));
  EXPECT_EQ(due.NextAttemptAt, now);
  EXPECT_EQ(later.NextAttemptAt, now.add(1h));
  EXPECT_EQ(due.Status, "pending");

  // The clock stands still, so the first mail is due exactly at now, while the other is still an
  // hour off.
  auto got = outbound().Due(bg(), 20);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ID, due.ID);
}

TEST_P(OutboundRepositoryTest, DueTakesTheEarliestUpToTheLimit) {
  const orm::Time now = at("2024-06-01T12:00:00Z");
  clock_.set(now);
  // Mails due 0 to 24 minutes ago are queued in shuffled order, so the sorted result cannot come
  // from the order of insertion. The fixed seed makes every run use the same order.
  std::vector<int> minutesAgo(25);
  std::iota(minutesAgo.begin(), minutesAgo.end(), 0);
  std::shuffle(minutesAgo.begin(), minutesAgo.end(), std::mt19937(7));
  for (int m : minutesAgo) mail(site, "pending", now.add(-std::chrono::minutes(m)));
  mail(site, "pending", now.add(1s));  // not yet due
  // Two hours back, these two would head the list if Due did not filter on the status.
  mail(site, "sent", now.add(-2h));
  mail(site, "failed", now.add(-2h));

  auto due = outbound().Due(bg(), 20);
  ASSERT_TRUE(due) << due.error().text();
  ASSERT_EQ(due->size(), 20u);
  // Index 0 is the mail from 24 minutes ago and index 19 the one from 5 minutes ago; those from 4
  // to 0 minutes ago are cut off by the limit.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ((*due)[i].NextAttemptAt, now.add(-std::chrono::minutes(24 - i))) << i;
}

TEST_P(OutboundRepositoryTest, Update) {
  domain::OutboundMail m = mail(site);
  m.Status = "sent";
  m.Attempts = 1;
  ASSERT_TRUE(outbound().Update(bg(), m));
  auto due = outbound().Due(bg(), 20);
  ASSERT_TRUE(due);
  EXPECT_TRUE(due->empty());

  // A copy under an ID that was never stored: Update must report it, not insert it or silently
  // change nothing.
  domain::OutboundMail stranger = m;
  stranger.ID = orm::NewID();
  auto st = outbound().Update(bg(), stranger);
  ASSERT_FALSE(st);
  EXPECT_TRUE(orm::is(st.error(), ErrNotFound)) << st.error().text();
}

TEST_P(OutboundRepositoryTest, CountSentTodayStartsAtLocalMidnight) {
  // Must be set before CountSentToday runs, because local midnight is worked out in the process's
  // time zone.
  testsupport::TimeZone berlin("CET-1CEST,M3.5.0,M10.5.0/3");
  // 10:00 local on 15 March (+01:00); local midnight is 23:00 UTC the day before.
  clock_.set(at("2024-03-15T09:00:00Z"));
  domain::Tenant other = tenant("b");
  struct Row {
    const domain::Tenant* tenant;
    const char* status;
    bool confirmation;
    const char* created;
  } rows[] = {
      {&site, "pending", false, "2024-03-14T23:01:00Z"},  // a minute after midnight: counted
      {&site, "sent", false, "2024-03-14T22:59:00Z"},     // a minute before: not
      {&site, "sent", true, "2024-03-15T08:00:00Z"},      // confirmations count too
      {&site, "failed", false, "2024-03-15T08:00:00Z"},   // failed: not
      {&other, "sent", false, "2024-03-15T08:00:00Z"},    // another tenant: not
  };
  for (const auto& r : rows) {
    domain::OutboundMail m = mail(*r.tenant, r.status, {}, r.confirmation);
    // Without this every row would carry the clock's 09:00 UTC and fall within today.
    backdate<domain::OutboundMail>(m.ID, at(r.created));
  }
  auto n = outbound().CountSentToday(bg(), site.ID);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 2);
}

TEST_P(OutboundRepositoryTest, DeleteOlderThanKeepsPendingMail) {
  const orm::Time limit = at("2024-06-01T00:00:00Z");
  // The last row lies exactly on the limit and stays, because only strictly older mails are
  // removed.
  struct Row {
    const char* status;
    const char* created;
    bool stays;
  } rows[] = {
      {"pending", "2020-01-01T00:00:00Z", true},
      {"sent", "2024-05-31T23:59:59Z", false},
      {"failed", "2024-05-01T00:00:00Z", false},
      {"sent", "2024-06-01T00:00:00Z", true},
  };
  // Filled in row order, which for the rows that stay is also the order of their creation times,
  // so it lines up with the sorted query below.
  std::vector<orm::ID> staying;
  for (const auto& r : rows) {
    domain::OutboundMail m = mail(site, r.status);
    backdate<domain::OutboundMail>(m.ID, at(r.created));
    if (r.stays) staying.push_back(m.ID);
  }
  auto n = outbound().DeleteOlderThan(bg(), limit);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 2);
  // Read directly from the table, since Due would leave out the sent mail that stays.
  auto left =
      orm::Query<domain::OutboundMail>(db(), bg()).OrderBy("CreatedAt", orm::Dir::Asc).All();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), staying.size());
  for (size_t i = 0; i < staying.size(); ++i) EXPECT_EQ((*left)[i].ID, staying[i]);
}

ORM_STORAGE_TESTS(OutboundRepositoryTest);

}  // namespace
}  // namespace repositories
