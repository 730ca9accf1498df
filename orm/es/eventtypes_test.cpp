/*
 * Checks how full type names are split and how declared events get their stored numbers. The
 * parser is tested with a table of names; the rest runs against real storage, where the fixture
 * creates the system tables and leaves each test to open handles, declare models and run the
 * bootstrap. Several handles on the same database stand for restarts of an application. The
 * expected numbers follow from the order in declare, so reordering its registrations or events
 * changes them.
 */
#include "orm/es/eventtypes.h"

#include <gtest/gtest.h>

#include "orm/migrate/systables.h"
#include "orm/sql/db.h"
#include "orm/sql/storage_testing.h"

namespace orm {
namespace {

struct Opened {
  std::string Title;
  ORM_FIELDS(Opened, ORM_M(Title))
};
struct Renamed {
  std::string Title;
  ORM_FIELDS(Renamed, ORM_M(Title))
};
struct Closed {
  bool Done = false;
  ORM_FIELDS(Closed, ORM_M(Done))
};
struct Doc : Aggregate {
  std::string Title;
  Status Apply(const Event&) { return {}; }
  ORM_FIELDS(Doc, ORM_M(Title))
};
struct Flagged {
  int64_t Level = 0;
  ORM_FIELDS(Flagged, ORM_M(Level))
};
struct Memo : Aggregate {
  std::string Text;
  Status Apply(const Event&) { return {}; }
  ORM_FIELDS(Memo, ORM_M(Text))
};
// Registered as a CRUD model without events, to show that the bootstrap passes over it and uses no
// number for it.
struct Plain {
  orm::ID ID;
  ORM_FIELDS(Plain, ORM_F(ID, "pk"))
};

TEST(ParseType, SplitsAtTheLastVersionMark) {
  struct Case {
    std::string_view prefix, full;
    // The expected short name and version; nullopt where the full name must be rejected.
    std::optional<std::pair<std::string, int64_t>> want;
  } cases[] = {
      {"vantrel.pelorin", "vantrel.pelorin.submission.received.v1", {{"submission.received", 1}}},
      {"vantrel", "vantrel.pelorin.submission.received.v1", {{"pelorin.submission.received", 1}}},
      {"x", "x.a.vb.v2", {{"a.vb", 2}}},
      {"x", "x.a.v12", {{"a", 12}}},
      {"x", "x.a.v+3", {{"a", 3}}},
      {"x", "x.a.v0", std::nullopt},
      {"x", "x.a.v-1", std::nullopt},
      {"x", "x.a.v", std::nullopt},
      {"x", "x.a.vx", std::nullopt},
      {"x", "x.a.v1x", std::nullopt},
      {"x", "x.a.v 1", std::nullopt},
      {"x", "x.a.v99999999999999999999", std::nullopt},
      {"x", "x.a", std::nullopt},
      {"x", "xy.a.v1", std::nullopt},
      {"x", "x", std::nullopt},
      {"x", "y.a.v1", std::nullopt},
      {"vantrel.pelorin", "vantrel.pelorin", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.prefix << " | " << c.full);
    auto got = parseType(c.prefix, c.full);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // Both sides are known to agree here, so an expected rejection is done and has no fields to
    // compare.
    if (!got) continue;
    EXPECT_EQ(got->name, c.want->first);
    EXPECT_EQ(got->version, c.want->second);
  }
  EXPECT_EQ(fullTypeName("vantrel.pelorin", "submission.received", 1),
            "vantrel.pelorin.submission.received.v1");
}

class EventTypesTest : public testsupport::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // A fatal failure or skip in the base SetUp returns only from that call, so it has to be
    // checked before db() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(bootstrapSystemTables(db(), bg()));
  }

  // Spreads Doc's events over two Events options and gives doc.closed version 2. Numbered from 1,
  // they become opened 1, renamed 2, closed 3, and Memo's flagged 4.
  static void declare(DB& d) {
    Register<Plain>(d, ModelKind::CRUD);
    Register<Doc>(d, ModelKind::EventSourced,
                  {Events({E<Opened>("doc.opened"), E<Renamed>("doc.renamed")}),
                   Events({E<Closed>("doc.closed", {[](EventDecl& e) { e.version = 2; }})})});
    Register<Memo>(d, ModelKind::EventSourced, {Events({E<Flagged>("memo.flagged")})});
  }

  std::unique_ptr<DB> open(std::vector<Option> opts) {
    auto d = database().open(std::move(opts));
    // ASSERT_TRUE needs a void function, so a failure is recorded here and null returned; the
    // callers assert on the pointer.
    EXPECT_TRUE(d) << d.error().text();
    return d ? std::move(*d) : nullptr;
  }

  // Every stored row as "type_id type", by number.
  std::vector<std::string> stored() {
    auto rows = db().q().query(bg(), "SELECT type_id, type FROM tsrn_event_types ORDER BY type_id");
    EXPECT_TRUE(rows) << rows.error().text();
    std::vector<std::string> out;
    // Testing rows first keeps a failed query from being dereferenced, as the expectation above
    // does not stop the function.
    while (rows && rows->next())
      out.push_back(fmt::format("{} {}", std::get<int64_t>(rows->row()[0]),
                                std::get<std::string>(rows->row()[1])));
    return out;
  }

  // Writes a row past the bootstrap, to set up numbers from earlier runs.
  void store(int64_t id, std::string name) {
    auto r = db().q().exec(bg(), "INSERT INTO tsrn_event_types (type_id, type) VALUES (?, ?)",
                           {id, std::move(name)});
    ASSERT_TRUE(r) << r.error().text();
  }
};

ORM_STORAGE_TESTS(EventTypesTest);

TEST_P(EventTypesTest, NumbersNewNamesInDeclarationOrder) {
  auto d = open({EventTypePrefix("vantrel.pelorin")});
  ASSERT_TRUE(d);
  declare(*d);
  // Declaring models alone installs no dictionary.
  EXPECT_TRUE(is(typeDict(*d).error(), ErrMigrateFirst));
  auto st = bootstrapEventTypes(*d, bg());
  ASSERT_TRUE(st) << st.error().text();
  const std::vector<std::string> want = {
      "1 vantrel.pelorin.doc.opened.v1", "2 vantrel.pelorin.doc.renamed.v1",
      "3 vantrel.pelorin.doc.closed.v2", "4 vantrel.pelorin.memo.flagged.v1"};
  EXPECT_EQ(stored(), want);

  auto dict = typeDict(*d);
  ASSERT_TRUE(dict) << dict.error().text();
  EXPECT_EQ((*dict)->idOf("vantrel.pelorin.doc.closed.v2"), 3);
  // The version is part of the name, so v1 is unknown although v2 is declared.
  EXPECT_EQ((*dict)->idOf("vantrel.pelorin.doc.closed.v1"), std::nullopt);
  ASSERT_NE((*dict)->typeOf(4), nullptr);
  EXPECT_EQ(*(*dict)->typeOf(4), "vantrel.pelorin.memo.flagged.v1");
  EXPECT_EQ((*dict)->typeOf(5), nullptr);
  EXPECT_EQ(d->registry().byName.at("Doc")->es->prefix, "vantrel.pelorin");

  // A restart with the same declarations finds every name and inserts nothing.
  auto again = open({EventTypePrefix("vantrel.pelorin")});
  ASSERT_TRUE(again);
  declare(*again);
  ASSERT_TRUE(bootstrapEventTypes(*again, bg()));
  EXPECT_EQ(stored(), want);
  EXPECT_EQ((*typeDict(*again))->names(), (*dict)->names());
}

TEST_P(EventTypesTest, KeepsStoredNumbersAndNeverFillsGaps) {
  // One name that is still declared, one that no longer is, and one under another prefix. The
  // highest number is 7, so new names start at 8 and 3 to 6 stay unused.
  store(1, "vantrel.pelorin.doc.opened.v1");
  store(2, "vantrel.pelorin.gone.v1");
  store(7, "elsewhere.thing.v3");
  auto d = open({EventTypePrefix("vantrel.pelorin")});
  ASSERT_TRUE(d);
  declare(*d);
  ASSERT_TRUE(bootstrapEventTypes(*d, bg()));
  EXPECT_EQ(stored(),
            (std::vector<std::string>{
                "1 vantrel.pelorin.doc.opened.v1", "2 vantrel.pelorin.gone.v1",
                "7 elsewhere.thing.v3", "8 vantrel.pelorin.doc.renamed.v1",
                "9 vantrel.pelorin.doc.closed.v2", "10 vantrel.pelorin.memo.flagged.v1"}));
  // Names no longer declared stay in the dictionary.
  EXPECT_EQ((*typeDict(*d))->idOf("vantrel.pelorin.gone.v1"), 2);
}

TEST_P(EventTypesTest, PrefixDefaultsToTheNamespacePath) {
  declare(db());
  ASSERT_TRUE(bootstrapEventTypes(db(), bg()));
  // The models live in an anonymous namespace inside orm, and the unnamed part is left out of the
  // prefix.
  EXPECT_EQ(db().registry().byName.at("Memo")->es->prefix, "orm");
  EXPECT_EQ(stored().back(), "4 orm.memo.flagged.v1");
}

TEST_P(EventTypesTest, FailedInsertLeavesNoDictionary) {
  // Only one number fits: the second new name cannot be stored.
  ASSERT_TRUE(db().q().exec(bg(), "DROP TABLE tsrn_event_types"));
  // doc.opened gets 1 and passes the check; doc.renamed would get 2 and is refused.
  ASSERT_TRUE(
      db().q().exec(bg(), fmt::format("CREATE TABLE tsrn_event_types (type_id {} PRIMARY KEY, "
                                      "type TEXT NOT NULL UNIQUE, CHECK (type_id < 2))",
                                      db().dialect().columnType(ColKind::Integer))));
  auto d = open({EventTypePrefix("p")});
  ASSERT_TRUE(d);
  declare(*d);
  auto st = bootstrapEventTypes(*d, bg());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(R"(orm: Event-Typ "p.doc.renamed.v1" registrieren: )"))
      << st.error().text();
  // The database error has to remain reachable through the wrapped message, so that callers can
  // still tell a check violation from other failures.
  const DbErrorInfo* info = dbErrorInfo(st.error());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->kind, DbErrorKind::Check);
  EXPECT_TRUE(is(typeDict(*d).error(), ErrMigrateFirst));

  // A later bootstrap that succeeds replaces whatever was installed before.
  ASSERT_TRUE(db().q().exec(bg(), "DELETE FROM tsrn_event_types"));
  auto ok = open({EventTypePrefix("p")});
  ASSERT_TRUE(ok);
  // Memo alone needs a single number, 1, which still fits the table's check.
  Register<Memo>(*ok, ModelKind::EventSourced, {Events({E<Flagged>("memo.flagged")})});
  ASSERT_TRUE(bootstrapEventTypes(*ok, bg()));
  // The second run finds the name stored and inserts nothing; a further number would be 2 and
  // break the check. The new dictionary replaces the old one, so the name appears once.
  ASSERT_TRUE(bootstrapEventTypes(*ok, bg()));
  EXPECT_EQ((*typeDict(*ok))->names(), std::vector<std::string>{"p.memo.flagged.v1"});
}

}  // namespace
}  // namespace orm
