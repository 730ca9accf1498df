/*
 * Checks how stored events are selected, scanned and converted, first without a database and then
 * against real storage. The plain tests compare the generated SQL text and feed hand-built rows to
 * scanEventRow. The storage test inserts one event into the archive table and one into the live
 * table, reads both through the union and checks the CloudEvent fields. One event type is declared
 * for each of the two aggregates, which differ in whether they are bound to a tenant.
 */
#include "orm/es/cloudevent.h"

#include <gtest/gtest.h>

#include "orm/es/eventtypes.h"
#include "orm/migrate/schema.h"
#include "orm/migrate/systables.h"
#include "orm/model/resolve.h"
#include "orm/sql/db.h"
#include "orm/sql/storage_testing.h"

namespace orm {
namespace {

struct Noted {
  std::string Text;
  ORM_FIELDS(Noted, ORM_M(Text))
};
// The tests read stored rows directly, so Apply has nothing to fold.
struct Doc : Aggregate {
  std::string Title;
  Status Apply(const Event&) { return {}; }
  ORM_FIELDS(Doc, ORM_M(Title))
};
struct Log : Aggregate {
  std::string Line;
  Status Apply(const Event&) { return {}; }
  ORM_FIELDS(Log, ORM_M(Line))
};

const ID kTenant = ParseID("0190f5a4-7c1e-7a00-8000-00000000abcd").value();

// A registry with the tenant-bound Doc and the tenant-free Log.
struct Models {
  Registry reg;
  Models() {
    registerModel<Doc>(reg, ModelKind::EventSourced, {Events({E<Noted>("doc.noted")})});
    registerModel<Log>(reg, ModelKind::EventSourced,
                       {TenantFree(), Events({E<Noted>("log.noted")})});
  }
  // Throws std::out_of_range if the constructor did not register the model under this name.
  const Model& doc() const { return *reg.byName.at("Doc"); }
  const Model& log() const { return *reg.byName.at("Log"); }
};

TEST(EventRows, SelectAndSource) {
  Models m;
  EXPECT_EQ(
      esEventSelect(m.log()),
      R"("aggregate_id", "aggregate_seq", "geo", "seq", "event_id", "occurred_at", "type_id", "data")");
  EXPECT_EQ(
      esEventSelect(m.doc()),
      R"("aggregate_id", "aggregate_seq", "geo", "seq", "event_id", "occurred_at", "type_id", "data", "tenant_id")");
  EXPECT_EQ(esEventsFrom(m.log(), false), R"("log_events")");
  EXPECT_EQ(
      esEventsFrom(m.log(), true),
      R"((SELECT "aggregate_id", "aggregate_seq", "geo", "seq", "event_id", "occurred_at", "type_id", "data" FROM "log_events" UNION ALL )"
      R"(SELECT "aggregate_id", "aggregate_seq", "geo", "seq", "event_id", "occurred_at", "type_id", "data" FROM "log_events_archive") AS ev)");
}

TEST(EventRows, ScanErrors) {
  Models m;
  // Eight cells, the width of a tenant-free row; only the time varies. Scanning moves the texts
  // out, so each case below builds a new row.
  auto row = [](Value occurred) {
    return std::vector<Value>{std::string("agg"), int64_t{1},        std::string("local"),
                              int64_t{4},         std::string("ev"), std::move(occurred),
                              int64_t{2},         std::string("{}")};
  };
  EventRow out;
  // The form is right but February has no 30th day, so the parser has to check the calendar as
  // well.
  auto r = row(std::string("2024-02-30T10:00:00Z"));
  auto st = scanEventRow(m.log(), r, out);
  ASSERT_FALSE(st);
  // The expected cause is taken from parseTime itself, which keeps this test independent of the
  // parser's wording.
  auto cause = parseTime("2024-02-30T10:00:00Z");
  ASSERT_FALSE(cause);
  EXPECT_EQ(st.error().text(),
            R"(orm: occurred_at "2024-02-30T10:00:00Z": )" + cause.error().text());

  r = row(std::string("yesterday"));
  st = scanEventRow(m.log(), r, out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(R"(orm: occurred_at "yesterday": )"))
      << st.error().text();

  r = row(Null{});
  st = scanEventRow(m.log(), r, out);
  ASSERT_FALSE(st) << "a NULL time is a scan error";

  // The time is valid here, so only the width can fail: eight cells where a tenant-bound model
  // needs nine.
  r = row(std::string("2024-02-03T10:00:00Z"));
  st = scanEventRow(m.doc(), r, out);
  ASSERT_FALSE(st) << "a tenant-bound model needs tenant_id";

  r = row(std::string("2024-02-03T10:00:00.5+01:00"));
  // A tenant is set beforehand to show that scanning a tenant-free row resets it.
  out.tenant = kTenant;
  ASSERT_TRUE(scanEventRow(m.log(), r, out));
  EXPECT_TRUE(out.tenant.IsZero());
  // 10:00:00.5 at offset +01:00 is 09:00:00.5 in UTC, and the fraction survives.
  EXPECT_EQ(out.occurred.storedText(), "2024-02-03T09:00:00.5Z");
}

class CloudEventTest : public testsupport::StorageTest {};
ORM_STORAGE_TESTS(CloudEventTest);

TEST_P(CloudEventTest, ReadsLiveAndArchivedEvents) {
  detail::testOptions(db()).eventTypePrefix = "p";
  // The model has to be registered before the steps below, because the schema and the event-type
  // numbers are derived from the registered models.
  Register<Doc>(db(), ModelKind::EventSourced, {Events({E<Noted>("doc.noted")})});
  ASSERT_TRUE(bootstrapSystemTables(db(), bg()));
  ASSERT_TRUE(resolve(db().registry()));
  ASSERT_TRUE(applySchema(db(), bg()));
  ASSERT_TRUE(bootstrapEventTypes(db(), bg()));
  const Model& m = *db().registry().byName.at("Doc");
  const std::vector<std::string> cols = {"aggregate_id", "aggregate_seq", "geo",
                                         "seq",          "event_id",      "occurred_at",
                                         "type_id",      "data",          "tenant_id"};
  const std::string agg = NewID().String();
  // Derives the other columns from seq: 1 gives geo sequence 11, event id "ev1" and second 01.25.
  // It has to stay a single digit, as it fills the last place of the seconds.
  auto put = [&](const std::string& table, int64_t seq, int64_t typeID, std::string data) {
    auto r = db().q().exec(bg(), insertSQL(table, cols),
                           {agg, seq, std::string("local"), seq + 10, "ev" + std::to_string(seq),
                            "2024-05-06T07:08:0" + std::to_string(seq) + ".25Z", typeID,
                            std::move(data), kTenant.String()});
    ASSERT_TRUE(r) << r.error().text();
  };
  // Number 1 is what the bootstrap gave doc.noted, the only declared event; 99 was never assigned.
  put("doc_events_archive", 1, 1, R"({"Text":"a<b"})");
  put("doc_events", 2, 99, R"({"Text":"x"})");

  // A union has no order of its own; sorting by seq puts the archived event (11) before the live
  // one (12).
  auto rows = db().q().query(
      bg(), fmt::format("SELECT {} FROM {} ORDER BY seq", esEventSelect(m), esEventsFrom(m, true)));
  ASSERT_TRUE(rows) << rows.error().text();
  std::vector<CloudEvent> got;
  while (rows->next()) {
    auto values = rows->take();
    EventRow row;
    auto st = scanEventRow(m, values, row);
    ASSERT_TRUE(st) << st.error().text();
    got.push_back(cloudEvent(db(), m, std::move(row)));
  }
  // next() also returns false on a failure, so the error is checked before the count.
  ASSERT_TRUE(rows->err());
  ASSERT_EQ(got.size(), 2u);

  const CloudEvent& first = got[0];
  EXPECT_EQ(first.SpecVersion, "1.0");
  EXPECT_EQ(first.ID, "ev1");
  EXPECT_EQ(first.Source, "/orm/doc");
  EXPECT_EQ(first.Type, "p.doc.noted.v1");
  EXPECT_EQ(first.Subject, agg);
  EXPECT_EQ(first.Time.storedText(), "2024-05-06T07:08:01.25Z");
  EXPECT_EQ(first.DataContentType, "application/json");
  // The "<" comes back unescaped, which shows that the payload was not encoded again.
  EXPECT_EQ(first.Data, R"({"Text":"a<b"})");
  EXPECT_EQ(first.Tenant, kTenant);
  EXPECT_EQ(first.Geo, "local");
  EXPECT_EQ(first.Sequence, 11);
  EXPECT_EQ(first.AggregateSeq, 1);

  EXPECT_EQ(got[1].Type, "") << "type_id 99 is not in the dictionary";
  EXPECT_EQ(got[1].ID, "ev2");
  EXPECT_EQ(got[1].AggregateSeq, 2);
}

}  // namespace
}  // namespace orm
