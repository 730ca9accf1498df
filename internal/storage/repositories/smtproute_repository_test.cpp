/*
 * Tests the relay repository: recorded send outcomes, unknown IDs, the shared route and the
 * listing order. Results are read back through the repository, except that sealedPassword fetches
 * the password column directly from the table. Comparing those bytes before and after a call shows
 * whether it rewrote the column, which the readable password alone would not reveal.
 */
#include "internal/storage/repositories/smtproute_repository.h"

#include <gtest/gtest.h>

#include "internal/storage/repositories/repository_testing.h"

namespace repositories {
namespace {

using namespace std::chrono_literals;
using testsupport::at;

class SmtpRouteRepositoryTest : public testsupport::RepositoryTest {
 protected:
  SmtpRouteRepository routes() { return SmtpRouteRepository(db()); }

  // Gives the column as stored, without opening it. Empty bytes come back when the query fails,
  // which is also reported, or when the column holds something other than bytes.
  orm::Bytes sealedPassword(const orm::ID& id) {
    auto row =
        db().q().queryRow(bg(), "SELECT password FROM smtp_route WHERE id = ?", {id.String()});
    EXPECT_TRUE(row) << row.error().text();
    if (!row) return {};
    const auto* b = std::get_if<orm::Bytes>(&(*row)[0]);
    return b ? *b : orm::Bytes{};
  }
};

TEST_P(SmtpRouteRepositoryTest, MarkResult) {
  const orm::Time earlier = at("2024-06-01T08:00:00Z");
  const orm::Time now = at("2024-06-01T12:00:00Z");
  // A success clears the error and moves LastSentAt from 08:00 to 12:00; a failure stores the
  // error's text and leaves 08:00 in place.
  struct Case {
    const char* name;
    std::optional<orm::Error> sendError;
    std::string wantError;
    orm::Time wantSentAt;
  } cases[] = {
      {"success", std::nullopt, "", now},
      {"failure", orm::Error("550 mailbox unavailable"), "550 mailbox unavailable", earlier},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    domain::SmtpRoute r = route(c.name);
    // Both outcome columns start with a value, so clearing, replacing and leaving alone can be
    // told apart.
    r.LastError = "old";
    r.LastSentAt = earlier;
    ASSERT_TRUE(routes().Update(bg(), r));
    // Read after Update, so that a change Update makes to the column is not blamed on MarkResult.
    const orm::Bytes password = sealedPassword(r.ID);

    clock_.set(now);
    orm::Status attempt = c.sendError ? orm::Status(orm::fail(*c.sendError)) : orm::Status();
    ASSERT_TRUE(routes().MarkResult(bg(), r.ID, attempt));

    auto got = routes().FindByID(bg(), r.ID);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->LastError, c.wantError);
    ASSERT_TRUE(got->LastSentAt);
    EXPECT_EQ(*got->LastSentAt, c.wantSentAt);
    EXPECT_EQ(got->Password, "pw-" + std::string(c.name));
    // Only the outcome columns were written (the sealed password is the same envelope), so an
    // administrator's change made meanwhile is not overwritten.
    EXPECT_TRUE(sealedPassword(r.ID) == password);
  }
}

TEST_P(SmtpRouteRepositoryTest, UnknownRoute) {
  domain::SmtpRoute r = route("main");
  domain::SmtpRoute ghost = r;
  ghost.ID = orm::NewID();
  auto failed = [](const orm::Status& st) { return !st && orm::is(st.error(), ErrNotFound); };
  // An empty status means success, so these two calls take both branches of MarkResult.
  EXPECT_TRUE(failed(routes().MarkResult(bg(), ghost.ID, {})));
  EXPECT_TRUE(failed(routes().MarkResult(bg(), ghost.ID, orm::fail(orm::Error("x")))));
  EXPECT_TRUE(failed(routes().Update(bg(), ghost)));
  EXPECT_TRUE(failed(routes().Delete(bg(), ghost.ID)));
  auto found = routes().FindByID(bg(), ghost.ID);
  ASSERT_FALSE(found);
  EXPECT_TRUE(orm::is(found.error(), ErrNotFound));

  // The existing route was left alone.
  auto kept = routes().FindByID(bg(), r.ID);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->LastError, "");
  EXPECT_FALSE(kept->LastSentAt);
}

TEST_P(SmtpRouteRepositoryTest, FindShared) {
  // A route exists but is not shared, so the not-found comes from the filter and not from an empty
  // table.
  route("own");
  auto none = routes().FindShared(bg());
  ASSERT_FALSE(none);
  EXPECT_TRUE(orm::is(none.error(), ErrNotFound));

  domain::SmtpRoute shared = route("shared", true);
  auto got = routes().FindShared(bg());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->ID, shared.ID);
}

TEST_P(SmtpRouteRepositoryTest, FindAllOldestFirst) {
  // Created in the reverse of their backdated order, so a listing in insertion order would fail.
  domain::SmtpRoute newer = route("newer"), older = route("older");
  backdate<domain::SmtpRoute>(newer.ID, at("2024-05-02T10:00:00Z"));
  backdate<domain::SmtpRoute>(older.ID, at("2024-05-01T10:00:00Z"));
  auto all = routes().FindAll(bg());
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, older.ID);
  EXPECT_EQ((*all)[1].ID, newer.ID);
}

ORM_STORAGE_TESTS(SmtpRouteRepositoryTest);

}  // namespace
}  // namespace repositories
