/*
 * Tests SubmissionService with a real gateway over the storage of the repository test fixture.
 * Tests write submissions as events through record, which bypasses the gateway, and then call a
 * service built for that call. Lists, traffic and statistics come from a read model that a
 * background worker fills, so those tests call awaitProjected before they assert. Tests of single
 * submissions, release and discard read the event store and need no waiting.
 */
#include "internal/services/submission_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/services/gateway_service.h"
#include "internal/services/tenant_service.h"
#include "internal/storage/repositories/repository_testing.h"
#include "orm/crud/query.h"
#include "orm/es/aggregate.h"
#include "orm/model/json.h"

namespace services {
namespace {

using namespace std::chrono_literals;
using domain::Submission;

// A text that does not parse is reported and gives a zero time, so the test fails but does not
// crash.
orm::Time instant(std::string_view rfc3339) {
  auto t = orm::parseTime(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : orm::Time{};
}

// The time is the part that matters to most tests, since it decides list order and traffic day.
// The reply address is what a confirmation mail is later sent to.
domain::SubmissionReceived received(std::string_view at, std::string formID = "contact") {
  return domain::SubmissionReceived{
      .At = instant(at),
      .Origin = "https://shop.example",
      .IPHash = "0123456789abcdef0123456789abcdef",
      .FormID = std::move(formID),
      .Fields = std::map<std::string, std::string>{{"message", "Hallo"}, {"name", "Jane"}},
      .ReplyTo = "jane@example.org"};
}

// Ready-made events that each move a submission to another status. Tests combine them after
// received, for example kQuarantined followed by kReleased.
const domain::SubmissionQuarantinedEvent kQuarantined{.Score = 9};
const domain::SubmissionSent kSent{.Route = "relay"};
const domain::SubmissionBlocked kBlocked{.Reason = "honeypot"};
const domain::SubmissionSendFailed kFailed{.Error = "550", .Attempt = 5};
const domain::SubmissionReleased kReleased{.By = "anna"};
const domain::SubmissionDiscardedEvent kDiscarded{.By = "anna"};

class SubmissionServiceTest : public repositories::testsupport::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    // When the base set-up skipped or failed there may be no database to build the gateway on.
    if (IsSkipped() || HasFatalFailure()) return;
    gateway_ = std::make_unique<GatewayService>(
        db(), repositories::TenantRepository(db()), repositories::NonceRepository(db()),
        repositories::OutboundRepository(db()), repositories::BlocklistRepository(db()),
        reputation::New(), std::make_shared<pipeline::RateLimiter>(), logging::Logger());
  }
  void TearDown() override {
    // The gateway was built on the fixture's database, so it goes before the base class tears that
    // down.
    gateway_.reset();
    RepositoryTest::TearDown();
  }

  SubmissionService svc() {
    return SubmissionService(db(), repositories::TenantRepository(db()), *gateway_);
  }

  // With confirm set, the tenant also sends a confirmation to the submitter, so a release queues
  // two mails instead of one.
  domain::Tenant makeTenant(std::string name, bool confirm = false) {
    TenantInput in{.Name = std::move(name), .Recipient = "owner@example.org", .Active = true};
    if (confirm) {
      in.ConfirmEnabled = true;
      in.ConfirmBody = "Danke für Ihre Nachricht.";
    }
    auto t = TenantService(repositories::TenantRepository(db())).Create(bg(), in);
    EXPECT_TRUE(t) << t.error().text();
    return t ? *t : domain::Tenant{};
  }

  orm::Context scoped(const domain::Tenant& t) { return orm::WithTenant(bg(), t.OrmTenantID); }

  // A new submission of the tenant with the given events.
  template <class... P>
  orm::ID record(const domain::Tenant& t, const P&... events) {
    // All events go in with one append under the tenant's context, and the status that results is
    // that of the last one that sets it.
    auto sub = orm::New<Submission>(db());
    auto r = orm::Append(*sub, scoped(t), events...);
    EXPECT_TRUE(r) << r.error().text();
    return sub->AggregateID();
  }

  // Replays the stored events, so it shows a release or discard at once, without awaitProjected.
  std::unique_ptr<Submission> load(const domain::Tenant& t, const orm::ID& id) {
    auto s = orm::Load<Submission>(scoped(t), db(), id);
    EXPECT_TRUE(s) << s.error().text();
    return s ? std::move(*s) : std::make_unique<Submission>();
  }

  // Only the background worker writes the read model; wait until it holds n rows of the tenant.
  void awaitProjected(const domain::Tenant& t, int64_t n) {
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    // Starts at -1 so that a timeout before the first count cannot be mistaken for zero rows.
    int64_t seen = -1;
    while (std::chrono::steady_clock::now() < giveUp) {
      // Counts under the tenant's context, so each tenant has to be awaited separately.
      auto c = orm::Query<Submission>(db(), scoped(t)).Count();
      // A fatal assertion only leaves this helper, not the test that called it.
      ASSERT_TRUE(c) << c.error().text();
      seen = *c;
      if (seen == n) return;
      std::this_thread::sleep_for(10ms);
    }
    // Reached only after 30 seconds without an exact match; having more rows than n also ends
    // here.
    FAIL() << "the worker projected " << seen << " of " << n << " submissions";
  }

  // Sorting by Confirmation puts the owner's mail first and the confirmation second, which lets
  // tests address them by index.
  std::vector<domain::OutboundMail> mails(const orm::ID& submission) {
    auto all = orm::Query<domain::OutboundMail>(db(), bg())
                   .Where(orm::Eq("SubmissionID", submission))
                   .OrderBy("Confirmation", orm::Dir::Asc)
                   .All();
    EXPECT_TRUE(all) << all.error().text();
    return all ? std::move(*all) : std::vector<domain::OutboundMail>{};
  }

  std::unique_ptr<GatewayService> gateway_;
};

TEST_P(SubmissionServiceTest, ListFiltersAndOrders) {
  domain::Tenant shop = makeTenant("shop"), other = makeTenant("other");
  orm::ID older = record(shop, received("2026-05-01T10:00:00Z"), kQuarantined);
  orm::ID sent = record(shop, received("2026-05-01T11:00:00Z"), kSent);
  orm::ID newer = record(shop, received("2026-05-01T12:00:00Z"), kQuarantined);
  // The newest submission of all belongs to the other tenant, so a list that ignored the tenant
  // would show it first.
  record(other, received("2026-05-01T13:00:00Z"), kQuarantined);
  awaitProjected(shop, 3);
  awaitProjected(other, 1);

  auto ids = [](const SubmissionList& l) {
    std::vector<orm::ID> out;
    for (const auto& s : l.Submissions) out.push_back(s->AggregateID());
    return out;
  };
  // A limit of 0 stands for the default of 100, so it does not cut this list short.
  auto quarantined = svc().List(bg(), "quarantined", 0, shop.ID);
  ASSERT_TRUE(quarantined) << quarantined.error().text();
  EXPECT_EQ(ids(*quarantined), (std::vector<orm::ID>{newer, older}));
  EXPECT_EQ(quarantined->Tenant.ID, shop.ID);
  EXPECT_EQ(quarantined->Submissions[0]->Fields.at("name"), "Jane");

  auto all = svc().List(bg(), "", 0, shop.ID);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(ids(*all), (std::vector<orm::ID>{newer, sent, older}));

  // An unknown status is a filter that matches nothing, not an error.
  EXPECT_TRUE(svc().List(bg(), "nonsense", 0, shop.ID)->Submissions.empty());
  auto unknown = svc().List(bg(), "", 0, orm::NewID());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(orm::is(unknown.error(), repositories::ErrNotFound));
}

// Uses 101 submissions, one more than the default limit, so that falling back to 100 and returning
// everything give different sizes.
TEST_P(SubmissionServiceTest, ListLimit) {
  domain::Tenant shop = makeTenant("shop");
  // Spreads the times one second apart: i = 100 gives 10:01:40.
  for (int i = 0; i < 101; ++i)
    record(shop, received(fmt::format("2026-05-01T10:{:02}:{:02}Z", i / 60, i % 60)));
  awaitProjected(shop, 101);
  // 501 falls back to 100 and so returns fewer rows than 500, which returns all 101.
  const std::pair<int64_t, std::size_t> cases[] = {{0, 100},   {-1, 100}, {501, 100},
                                                   {500, 101}, {1, 1},    {100, 100}};
  for (auto [limit, want] : cases) {
    auto l = svc().List(bg(), "", limit, shop.ID);
    ASSERT_TRUE(l) << l.error().text();
    EXPECT_EQ(l->Submissions.size(), want) << "limit " << limit;
  }
}

TEST_P(SubmissionServiceTest, GetIsBoundToTheTenant) {
  domain::Tenant shop = makeTenant("shop"), other = makeTenant("other");
  orm::ID id = record(shop, received("2026-05-01T10:00:00Z"), kQuarantined);

  auto got = svc().Get(bg(), shop.ID, id);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ((*got)->Status, "quarantined");
  EXPECT_EQ((*got)->ReplyTo, "jane@example.org");

  // Covers a submission of another tenant, an unknown submission and an unknown tenant. All three
  // must look the same to the caller.
  const std::pair<orm::ID, orm::ID> missing[] = {
      {other.ID, id}, {shop.ID, orm::NewID()}, {orm::NewID(), id}};
  for (const auto& [tenant, sub] : missing) {
    for (const auto& err :
         {svc().Get(bg(), tenant, sub).error(), svc().History(bg(), tenant, sub).error()})
      EXPECT_TRUE(orm::is(err, repositories::ErrNotFound)) << err.text();
  }
}

TEST_P(SubmissionServiceTest, HistoryEntries) {
  domain::Tenant shop = makeTenant("shop"), other = makeTenant("other");
  // Its two events take the sequence numbers 1 and 2, so the history under test starts at 3.
  record(other, received("2026-05-01T09:00:00Z"), kBlocked);  // moves the geo-wide sequence on
  orm::ID id =
      record(shop, received("2026-05-01T10:00:00Z"),
             domain::SubmissionScored{.Score = 7, .Reasons = std::vector<std::string>{"links"}},
             kQuarantined);
  ASSERT_TRUE(svc().Release(bg(), "anna", shop.ID, id));

  auto h = svc().History(bg(), shop.ID, id);
  ASSERT_TRUE(h) << h.error().text();
  ASSERT_EQ(h->size(), 4u);
  const char* types[] = {
      "vantrel.pelorin.submission.received.v1", "vantrel.pelorin.submission.scored.v1",
      "vantrel.pelorin.submission.quarantined.v1", "vantrel.pelorin.submission.released.v1"};
  for (std::size_t i = 0; i < h->size(); ++i) {
    EXPECT_EQ((*h)[i].Type, types[i]);
    // The four events run from 3 to 6, and the release is therefore 6 in the JSON below.
    EXPECT_EQ((*h)[i].Sequence, 3 + static_cast<int64_t>(i)) << "geo-wide, not per submission";
    // The entries carry whole seconds only.
    EXPECT_EQ((*h)[i].Time.nanos(), 0);
  }
  // Compares the payload text exactly, including the order of its keys.
  EXPECT_EQ(orm::toString((*h)[1].Data), R"({"Score":7,"Reasons":["links"]})");
  EXPECT_EQ(orm::toString((*h)[3].Data), R"({"By":"anna"})");

  const std::string json = orm::jsonDump(orm::toJson((*h)[3]));
  EXPECT_EQ(json,
            fmt::format(R"({{"sequence":6,"type":"{}","time":"{}","data":"eyJCeSI6ImFubmEifQ=="}})",
                        types[3], orm::Time::fromUnix((*h)[3].Time.unix()).rfc3339()));
  EXPECT_TRUE(json.find("Z\"") != std::string::npos) << json;
}

TEST_P(SubmissionServiceTest, ReleaseQueuesMailsOnce) {
  // A tenant with confirmation turned on makes the release queue both kinds of mail.
  domain::Tenant shop = makeTenant("shop", /*confirm=*/true);
  orm::ID id = record(shop, received("2026-05-01T10:00:00Z"), kQuarantined);

  ASSERT_TRUE(svc().Release(bg(), "anna", shop.ID, id));
  auto s = load(shop, id);
  EXPECT_EQ(s->Status, "released");
  EXPECT_EQ(s->Reason, "freigegeben von anna");
  auto queued = mails(id);
  ASSERT_EQ(queued.size(), 2u);
  // The owner's mail comes first because of the sort order in mails.
  EXPECT_FALSE(queued[0].Confirmation);
  EXPECT_EQ(queued[0].Recipient, "owner@example.org");
  EXPECT_EQ(queued[0].TenantID, shop.ID);
  EXPECT_EQ(queued[0].Subject, "Neue Formular-Nachricht — shop (contact)");
  EXPECT_TRUE(queued[1].Confirmation);
  EXPECT_EQ(queued[1].Recipient, "jane@example.org");

  // The status is now released, so a second release is refused and the number of mails stays at
  // two.
  auto again = svc().Release(bg(), "ben", shop.ID, id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(orm::is(again.error(), ErrNotQuarantined));
  EXPECT_EQ(mails(id).size(), 2u);

  auto missing = svc().Release(bg(), "anna", shop.ID, orm::NewID());
  ASSERT_FALSE(missing);
  // Release loads through loadQuarantined, which does not translate, so the ORM's own error shows
  // here where Get would report ErrNotFound.
  EXPECT_TRUE(orm::is(missing.error(), orm::ErrNoRecord));
  EXPECT_TRUE(missing.error().text().starts_with("submission laden: ")) << missing.error().text();
}

// Two reviewers release the same submission at the same time; exactly one may win and exactly one
// mail may be queued. Repeating the round with a new submission gives the threads more chances to
// overlap in different ways.
TEST_P(SubmissionServiceTest, ConcurrentReleasesQueueOnce) {
  domain::Tenant shop = makeTenant("shop");
  for (int round = 0; round < 5; ++round) {
    orm::ID id = record(shop, received("2026-05-01T10:00:00Z"), kQuarantined);
    orm::Status results[2];
    {
      // The threads write to separate elements and are joined when the block ends, so results is
      // read only after both have finished.
      std::jthread a([&] { results[0] = svc().Release(bg(), "anna", shop.ID, id); });
      std::jthread b([&] { results[1] = svc().Release(bg(), "ben", shop.ID, id); });
    }
    int won = 0;
    for (const auto& r : results) {
      if (r) {
        ++won;
        continue;
      }
      // Whoever loads after the winner's commit sees it released; whoever loaded before loses
      // the append.
      EXPECT_TRUE(orm::is(r.error(), ErrNotQuarantined) ||
                  orm::is(r.error(), orm::ErrVersionConflict))
          << r.error().text();
    }
    EXPECT_EQ(won, 1);
    // The tenant has no confirmation, so one release means one mail.
    EXPECT_EQ(mails(id).size(), 1u);
    EXPECT_EQ(load(shop, id)->Status, "released");
  }
}

TEST_P(SubmissionServiceTest, FailedQueueingLeavesTheSubmissionQuarantined) {
  domain::Tenant shop = makeTenant("shop");
  orm::ID id = record(shop, received("2026-05-01T10:00:00Z"), kQuarantined);
  // Kept to show later that the failed release left no event behind.
  const int64_t version = load(shop, id)->Version();

  // A recipient the mail queue refuses.
  auto setRecipient = [&](std::string value) {
    // Changes the tenant row directly and not through TenantService, so an empty recipient can be
    // stored.
    auto n = orm::Query<domain::Tenant>(db(), bg())
                 .Where(orm::Eq("ID", shop.ID))
                 .UpdateSet({orm::Set("Recipient", value)});
    ASSERT_TRUE(n) << n.error().text();
  };
  setRecipient("");
  auto failed = svc().Release(bg(), "anna", shop.ID, id);
  ASSERT_FALSE(failed);
  // The prefix shows that queueing failed, after the release had already been appended within the
  // transaction.
  EXPECT_TRUE(failed.error().text().starts_with("versand einreihen: ")) << failed.error().text();
  auto s = load(shop, id);
  EXPECT_EQ(s->Status, "quarantined");
  // An unchanged version proves that the appended release was rolled back and not just hidden by
  // the status.
  EXPECT_EQ(s->Version(), version);
  EXPECT_TRUE(mails(id).empty());

  // With the recipient restored the same submission can be released, as nothing of the first
  // attempt remains.
  setRecipient("owner@example.org");
  ASSERT_TRUE(svc().Release(bg(), "anna", shop.ID, id));
  EXPECT_EQ(load(shop, id)->Status, "released");
  EXPECT_EQ(mails(id).size(), 1u);
}

TEST_P(SubmissionServiceTest, OnlyQuarantinedSubmissionsAreReviewed) {
  domain::Tenant shop = makeTenant("shop");
  // One submission for each status other than quarantined, including two that were quarantined
  // earlier and have already been decided.
  const orm::ID notQuarantined[] = {
      record(shop, received("2026-05-01T10:00:00Z")),
      record(shop, received("2026-05-01T10:00:00Z"), kBlocked),
      record(shop, received("2026-05-01T10:00:00Z"), kSent),
      record(shop, received("2026-05-01T10:00:00Z"), kFailed),
      record(shop, received("2026-05-01T10:00:00Z"), kQuarantined, kReleased),
      record(shop, received("2026-05-01T10:00:00Z"), kQuarantined, kDiscarded),
  };
  for (const auto& id : notQuarantined) {
    const int64_t version = load(shop, id)->Version();
    // Both calls run before the loop body, so the version check below covers the two of them
    // together.
    for (const auto& st :
         {svc().Release(bg(), "ben", shop.ID, id), svc().Discard(bg(), "ben", shop.ID, id)}) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(orm::is(st.error(), ErrNotQuarantined)) << st.error().text();
    }
    EXPECT_EQ(load(shop, id)->Version(), version) << "nothing written";
    EXPECT_TRUE(mails(id).empty());
  }

  // The counterpart to the refusals: a quarantined submission can be discarded once, and no mail
  // is queued for it.
  orm::ID id = record(shop, received("2026-05-01T10:00:00Z"), kQuarantined);
  ASSERT_TRUE(svc().Discard(bg(), "ben", shop.ID, id));
  auto s = load(shop, id);
  EXPECT_EQ(s->Status, "discarded");
  EXPECT_EQ(s->Reason, "verworfen von ben");
  EXPECT_TRUE(mails(id).empty());
  auto again = svc().Discard(bg(), "ben", shop.ID, id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(orm::is(again.error(), ErrNotQuarantined));
}

TEST_P(SubmissionServiceTest, TrafficCountsLocalDays) {
  // Central European time; summer time starts on 2026-03-29 at 02:00 local.
  repositories::testsupport::TimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // Noon local time on 31 March, so the seven days run from 25 to 31 March and include the change
  // to summer time.
  clock_.set(instant("2026-03-31T10:00:00Z"));
  domain::Tenant shop = makeTenant("shop"), other = makeTenant("other");
  record(shop, received("2026-03-24T22:59:59Z"), kSent);    // 23:59:59 local, the day before
  record(shop, received("2026-03-24T23:00:00.5Z"), kSent);  // just after the first midnight
  record(shop, received("2026-03-24T23:30:00Z"), kSent);
  record(shop, received("2026-03-27T12:00:00Z"), kQuarantined, kDiscarded);
  record(other, received("2026-03-27T13:00:00Z"), kSent);
  record(shop, received("2026-03-29T22:30:00Z"), kBlocked);  // 00:30 summer time, 30 March
  record(shop, received("2026-03-31T08:00:00Z"), kQuarantined);
  record(shop, received("2026-03-31T09:00:00.25Z"), kSent);
  // Released, failed and merely received submissions count neither as sent nor as spam, so this
  // one and the next two must not show up in the chart.
  record(shop, received("2026-03-31T09:10:00Z"), kQuarantined, kReleased);
  record(shop, received("2026-03-31T09:20:00Z"), kFailed);
  record(shop, received("2026-03-31T09:30:00Z"));
  record(shop, received("2026-03-31T22:30:00Z"), kSent);  // tomorrow, local
  // Waits for all eleven, including those the chart must leave out, so a missing row cannot pass
  // for a filtered one.
  awaitProjected(shop, 11);
  awaitProjected(other, 1);

  auto days = svc().Traffic(bg(), 7);
  ASSERT_TRUE(days) << days.error().text();
  // Each entry holds the date, sent and spam. 25 March gets the two rows after its midnight at
  // 23:00 UTC. 27 March adds up both tenants. 30 March gets the blocked row from 22:30 UTC on the
  // 29th, because summer time is two hours ahead. 31 March keeps one sent and one quarantined row.
  const std::vector<std::tuple<std::string, int64_t, int64_t>> want = {
      {"2026-03-25", 2, 0}, {"2026-03-26", 0, 0}, {"2026-03-27", 1, 1}, {"2026-03-28", 0, 0},
      {"2026-03-29", 0, 0}, {"2026-03-30", 0, 1}, {"2026-03-31", 1, 1}};
  std::vector<std::tuple<std::string, int64_t, int64_t>> got;
  for (const auto& d : *days) got.emplace_back(d.Date, d.Sent, d.Spam);
  EXPECT_EQ(got, want);
  EXPECT_EQ(orm::jsonDump(orm::toJson((*days)[0])), R"({"date":"2026-03-25","sent":2,"spam":0})");
}

TEST_P(SubmissionServiceTest, TrafficDayBounds) {
  repositories::testsupport::TimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // It is still 31 March in UTC but already 00:30 on 1 April local time, so a chart built on UTC
  // days would end a day early.
  clock_.set(instant("2026-03-31T22:30:00Z"));
  struct Case {
    int64_t days;
    std::size_t n;
    const char* first;
  };
  // Values below 1 give 7 days and values above 90 give 90. Counting back 89 days from 1 April
  // leads to 2 January.
  const Case cases[] = {{0, 7, "2026-03-26"},    {-5, 7, "2026-03-26"},  {1, 1, "2026-04-01"},
                        {7, 7, "2026-03-26"},    {90, 90, "2026-01-02"}, {91, 90, "2026-01-02"},
                        {1000, 90, "2026-01-02"}};
  for (const auto& c : cases) {
    auto days = svc().Traffic(bg(), c.days);
    ASSERT_TRUE(days) << days.error().text();
    ASSERT_EQ(days->size(), c.n) << c.days;
    EXPECT_EQ(days->front().Date, c.first) << c.days;
    EXPECT_EQ(days->back().Date, "2026-04-01") << "today, local time";
    // Nothing was recorded, yet every day of the period must be present with zero counts.
    for (const auto& d : *days) EXPECT_EQ(d.Sent + d.Spam, 0);
  }
}

TEST_P(SubmissionServiceTest, Stats) {
  domain::Tenant shop = makeTenant("shop"), other = makeTenant("other");
  // A tenant without submissions gives zeros and not an error.
  auto empty = svc().Stats(bg(), shop.ID);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(orm::jsonDump(orm::toJson(*empty)),
            R"({"total":0,"sent":0,"quarantined":0,"blocked":0,"failed":0})");

  record(shop, received("2026-05-01T10:00:00Z"), kSent);
  record(shop, received("2026-05-01T10:00:00Z"), kSent);
  record(shop, received("2026-05-01T10:00:00Z"), kQuarantined);
  record(shop, received("2026-05-01T10:00:00Z"), kBlocked);
  record(shop, received("2026-05-01T10:00:00Z"), kFailed);
  // Counts under its final status, released, and so must not raise Quarantined.
  record(shop, received("2026-05-01T10:00:00Z"), kQuarantined, kReleased);
  record(shop, received("2026-05-01T10:00:00Z"));
  // Must not appear in the figures of the first tenant.
  record(other, received("2026-05-01T10:00:00Z"), kBlocked);
  awaitProjected(shop, 7);
  awaitProjected(other, 1);

  auto s = svc().Stats(bg(), shop.ID);
  ASSERT_TRUE(s) << s.error().text();
  // The four named counts add up to 5; the released and the merely received submission make it 7.
  EXPECT_EQ(s->Total, 7);
  EXPECT_EQ(s->Sent, 2);
  EXPECT_EQ(s->Quarantined, 1);
  EXPECT_EQ(s->Blocked, 1);
  EXPECT_EQ(s->Failed, 1);

  auto unknown = svc().Stats(bg(), orm::NewID());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(orm::is(unknown.error(), repositories::ErrNotFound));
}

ORM_STORAGE_TESTS(SubmissionServiceTest);

}  // namespace
}  // namespace services
