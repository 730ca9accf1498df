/*
 * Starts the storage layer on a test database and checks what a start leaves behind: tables,
 * indexes, schema state, event types, sealed columns and a running worker. The fixture drops its
 * inherited handle, and the tests open new ones on the same driver, so what one handle writes is
 * what the next one finds. Catalog and state queries are turned into lists of strings, which lets
 * the state before and after a start be compared with plain equality. Refused starts are followed
 * by a good one, to show that the failure left the database usable.
 */
#include "internal/storage/database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "internal/domain/domain.h"
#include "internal/storage/repositories/nonce_repository.h"
#include "internal/version/version.h"
#include "orm/crud/repo.h"
#include "orm/es/aggregate.h"
#include "orm/migrate/migrate.h"
#include "orm/sql/storage_testing.h"

namespace storage {
namespace {

using namespace std::chrono_literals;
using orm::testsupport::StorageTest;

// Exactly 32 bytes, the length the field-encryption key must have. The wrong key used further down
// has the same length, so its refusal comes from the key's content and not from its size.
const std::string kKey(32, 'k');

// Strings pass through and integers become decimal text. Whatever else a value holds turns into an
// empty string without an error, which is why the queries below cast or COALESCE what they select.
std::string text(const orm::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return {};
}

// After SetUp the inherited db_ is empty, so a test works only with handles it gets from open()
// and owns them through the unique_ptr.
class OpenTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // Storage opens its own handle.
    db_.reset();
  }

  // Each call makes a separate handle on the same driver. Calling it twice while the first result
  // is alive therefore gives two instances on one database.
  orm::Result<std::unique_ptr<orm::DB>> open() { return Open(bg(), database().driver(), kKey); }

  // Collects the first column of each row. A failed query is recorded as a test failure and gives
  // an empty list, so the caller goes on and may report a second, misleading mismatch.
  std::vector<std::string> column(orm::DB& db, std::string_view sql) {
    auto rows = db.q().query(bg(), sql);
    EXPECT_TRUE(rows) << rows.error().text();
    std::vector<std::string> out;
    if (!rows) return out;
    while (rows->next()) out.push_back(text((*rows)[0]));
    // next() returning false ends the loop for the end of the data as well as for a read error;
    // only this check tells them apart.
    EXPECT_TRUE(rows->err()) << rows->err().error().text();
    return out;
  }

  std::vector<std::string> tables(orm::DB& db) {
    // PostgreSQL is limited to the current schema, so tables of other schemas in the same database
    // don't appear.
    return column(db, onSQLite() ? "SELECT name FROM sqlite_master WHERE type = 'table' AND name "
                                   "NOT LIKE 'sqlite_%' ORDER BY name"
                                 : "SELECT tablename FROM pg_tables WHERE schemaname = "
                                   "current_schema() ORDER BY tablename");
  }

  std::vector<std::string> indexes(orm::DB& db) {
    // SQLite names the indexes it makes for constraints sqlite_autoindex_…, and the filter drops
    // them, while pg_indexes also lists those behind primary keys. The two engines thus give
    // different lists, and callers should look for names instead of comparing the whole.
    return column(db, onSQLite() ? "SELECT name FROM sqlite_master WHERE type = 'index' AND name "
                                   "NOT LIKE 'sqlite_%' ORDER BY name"
                                 : "SELECT indexname FROM pg_indexes WHERE schemaname = "
                                   "current_schema() ORDER BY indexname");
  }

  // Everything the schema consists of, in a form that shows any change.
  std::vector<std::string> schema(orm::DB& db) {
    // Joining NULL with || gives NULL, so COALESCE keeps the rows that lack a text: automatic
    // indexes in SQLite have no sql, and many PostgreSQL columns have no default. The fixed sort
    // order makes two snapshots comparable.
    return column(db, onSQLite()
                          ? "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM "
                            "sqlite_master ORDER BY type, name"
                          : "SELECT 'column ' || table_name || '.' || column_name || ' ' || "
                            "data_type || ' ' || is_nullable || ' ' || COALESCE(column_default, "
                            "'') FROM information_schema.columns WHERE table_schema = "
                            "current_schema() UNION ALL SELECT 'index ' || indexdef FROM "
                            "pg_indexes WHERE schemaname = current_schema() ORDER BY 1");
  }

  // The stored state that a migration writes.
  std::vector<std::string> migrationState(orm::DB& db) {
    // updated_at is part of the text, so even a rewrite of the state row with otherwise equal
    // values shows up as a difference.
    auto out =
        column(db,
               "SELECT CAST(schema_version AS TEXT) || ' ' || phase || ' ' || models_checksum "
               "|| ' ' || updated_at FROM tsrn_schema_state");
    for (auto& s : column(db, "SELECT CAST(COUNT(*) AS TEXT) FROM tsrn_schema_history"))
      out.push_back("history " + s);
    // The numeric IDs are included because a type that came back under another number would
    // otherwise look unchanged.
    for (auto& s : column(db,
                          "SELECT CAST(type_id AS TEXT) || ' ' || type FROM tsrn_event_types "
                          "ORDER BY type_id"))
      out.push_back(s);
    return out;
  }
};

TEST_P(OpenTest, FreshDatabaseGetsEveryTableAndIndex) {
  auto db = open();
  ASSERT_TRUE(db) << db.error().text();

  const std::set<std::string> wantTables = {
      // system tables
      "tsrn_schema_state", "tsrn_schema_history", "tsrn_instances", "tsrn_leases",
      "tsrn_deprecated", "tsrn_migration_progress", "tsrn_dualwrite_queue", "tsrn_tenants",
      "tsrn_event_types", "tsrn_checkpoints", "tsrn_geo_regions",
      // models
      "user", "api_key", "smtp_route", "tenant", "blocklist_entry", "country_block",
      "outbound_mail", "nonce", "submission", "submission_events", "submission_events_archive",
      "submission_snapshots"};
  auto have = tables(**db);
  // Checks only that the wanted names are present; additional tables don't fail the test.
  for (const auto& t : wantTables)
    EXPECT_TRUE(std::ranges::count(have, t)) << "missing table " << t;

  const std::set<std::string> wantIndexes = {"ux_user_username",
                                             "ux_api_key_key_hash",
                                             "ix_api_key_prefix",
                                             "ux_smtp_route_name",
                                             "ux_tenant_orm_tenant_id",
                                             "ux_tenant_site_key",
                                             "ux_blocklist_entry_kind_value",
                                             "ux_country_block_value",
                                             "ix_outbound_mail_status",
                                             "ix_outbound_mail_next_attempt_at",
                                             "ix_outbound_mail_status_next_attempt_at",
                                             "ux_nonce_value",
                                             "ix_submission_received_at",
                                             "ix_submission_origin",
                                             "ix_submission_ip_hash",
                                             "ix_submission_form_id",
                                             "ix_submission_status",
                                             "ux_submission_events_geo_seq"};
  auto haveIdx = indexes(**db);
  for (const auto& i : wantIndexes)
    EXPECT_TRUE(std::ranges::count(haveIdx, i)) << "missing index " << i;

  // Read right after Open has returned, so a migration that had not finished would show here as a
  // phase other than idle.
  auto state = orm::readSchemaState(**db, bg());
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->current, 2);
  EXPECT_EQ(state->phase, "idle");

  // Compared as a whole, unlike the tables: an additional or renamed event type fails here and has
  // to be entered in this list, in sorted order.
  EXPECT_EQ(
      column(**db, "SELECT type FROM tsrn_event_types ORDER BY type"),
      (std::vector<std::string>{
          "vantrel.pelorin.submission.blocked.v1", "vantrel.pelorin.submission.discarded.v1",
          "vantrel.pelorin.submission.quarantined.v1", "vantrel.pelorin.submission.received.v1",
          "vantrel.pelorin.submission.released.v1", "vantrel.pelorin.submission.scored.v1",
          "vantrel.pelorin.submission.send_failed.v1", "vantrel.pelorin.submission.sent.v1"}));
  // One open handle means one instance row, carrying the program's version and the schema version,
  // for example "<version> v2".
  EXPECT_EQ(column(**db,
                   "SELECT app_version || ' v' || CAST(schema_version AS TEXT) FROM "
                   "tsrn_instances"),
            std::vector<std::string>{version::String() + " v2"});
}

TEST_P(OpenTest, SecondOpenChangesNothing) {
  std::vector<std::string> schemaBefore, stateBefore;
  {
    // This handle lives only inside the block, so it is gone before the second open. That makes
    // the second open a restart and not a parallel instance.
    auto db = open();
    ASSERT_TRUE(db) << db.error().text();
    schemaBefore = schema(**db);
    stateBefore = migrationState(**db);
  }
  auto again = open();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(schema(**again), schemaBefore);
  EXPECT_EQ(migrationState(**again), stateBefore);
}

TEST_P(OpenTest, SealsSecretsWithTheGivenKey) {
  auto db = open();
  ASSERT_TRUE(db) << db.error().text();
  domain::SmtpRoute route{
      .Name = "r", .Host = "smtp.example", .Password = "geheim", .FromAddress = "a@example.org"};
  ASSERT_TRUE(orm::Repo<domain::SmtpRoute>(**db).Insert(bg(), route));

  // Plain SQL goes past the model's field handling and shows the column as it is stored.
  auto raw = (*db)->q().queryRow(bg(), "SELECT password FROM smtp_route");
  ASSERT_TRUE(raw) << raw.error().text();
  // A password stored as text would be held as a string in the value, and get_if would give null
  // here.
  const auto* sealed = std::get_if<orm::Bytes>(&(*raw)[0]);
  ASSERT_NE(sealed, nullptr);
  const std::string envelope(sealed->begin(), sealed->end());
  EXPECT_EQ(envelope.find("geheim"), std::string::npos);
  // The length 8 covers two control bytes and the six letters. The escape \x06 ends before the s
  // because that is no hex digit.
  EXPECT_EQ(envelope.substr(0, 8), std::string("\x01\x06static", 8));

  auto back = orm::Repo<domain::SmtpRoute>(**db).Get(bg(), route.ID);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Password, "geheim");
}

// A database with sealed values starts only with a key that opens them: with another key the
// start is refused with a text that names the problem, and nothing is written.
TEST_P(OpenTest, ADatabaseWithSealedValuesOpensOnlyWithItsKey) {
  // Three states are tried in turn: no tables at all, tables without a sealed value, and finally
  // one sealed password.
  auto empty = HoldsSealedValues(bg(), database().driver());
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_FALSE(*empty) << "a database without tables";
  std::vector<std::string> stateBefore;
  {
    auto db = open();
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_FALSE(*HoldsSealedValues(bg(), database().driver())) << "tables, but nothing sealed";
    domain::SmtpRoute route{
        .Name = "r", .Host = "smtp.example", .Password = "geheim", .FromAddress = "a@example.org"};
    ASSERT_TRUE(orm::Repo<domain::SmtpRoute>(**db).Insert(bg(), route));
    stateBefore = migrationState(**db);
    // Closed explicitly so that a failing close is noticed, and so that the following checks run
    // with no handle open.
    ASSERT_TRUE((*db)->Close());
  }
  auto sealed = HoldsSealedValues(bg(), database().driver());
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_TRUE(*sealed);

  auto wrong = Open(bg(), database().driver(), std::string(32, 'x'));
  ASSERT_FALSE(wrong);
  // The error still matches the sentinel although its text goes on to name the table and column;
  // callers can test for the kind without parsing the text.
  EXPECT_TRUE(orm::is(wrong.error(), ErrWrongKey));
  EXPECT_EQ(wrong.error().text(),
            "encryption_key passt nicht zur datenbank: smtp_route.password lässt sich damit "
            "nicht entschlüsseln (den schlüssel eintragen, mit dem die werte verschlüsselt "
            "wurden)");

  auto right = open();
  ASSERT_TRUE(right) << right.error().text();
  // The refused start left no instance row and no migration behind.
  EXPECT_EQ(column(**right, "SELECT CAST(COUNT(*) AS TEXT) FROM tsrn_instances"),
            std::vector<std::string>{"1"});
  // Since the state includes updated_at and the history count, equality also shows that neither
  // the refused start nor this one migrated again.
  EXPECT_EQ(migrationState(**right), stateBefore);
  auto routes = orm::Repo<domain::SmtpRoute>(**right).Query(bg()).All();
  ASSERT_TRUE(routes) << routes.error().text();
  ASSERT_EQ(routes->size(), 1u);
  EXPECT_EQ((*routes)[0].Password, "geheim");
}

TEST_P(OpenTest, WorkerKeepsTheReadModel) {
  auto db = open();
  ASSERT_TRUE(db) << db.error().text();
  const orm::Context ctx = orm::WithTenant(bg(), orm::SingleTenant);
  auto sub = orm::New<domain::Submission>(**db);
  // Two events go into one append. The row awaited below must show both: FormID comes from the
  // first and the status from the second.
  ASSERT_TRUE(orm::Append(*sub, ctx, domain::SubmissionReceived{.FormID = "contact"},
                          domain::SubmissionQuarantinedEvent{.Score = 9}));

  // Nothing but the worker writes the read model; wait for its pass.
  const auto giveUp = std::chrono::steady_clock::now() + 30s;
  std::vector<std::unique_ptr<domain::Submission>> rows;
  // Ends at the first row seen, so the 30 seconds are spent only when the worker does nothing. The
  // steady clock keeps the limit independent of changes to the system time.
  while (rows.empty() && std::chrono::steady_clock::now() < giveUp) {
    auto got = orm::Query<domain::Submission>(**db, ctx).All();
    ASSERT_TRUE(got) << got.error().text();
    rows = std::move(*got);
    if (rows.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(rows.size(), 1u) << "the worker never projected the submission";
  EXPECT_EQ(rows[0]->FormID, "contact");
  EXPECT_EQ(rows[0]->Status, "quarantined");
}

// Two instances on one database: a site created on one is served by the other at once, without
// a restart (its nonce and its submission are stored there).
TEST_P(OpenTest, ASiteCreatedOnOneInstanceIsServedByAnotherAtOnce) {
  // Both handles are open before the site exists, so b cannot have learned of it during its own
  // start.
  auto a = open();
  ASSERT_TRUE(a) << a.error().text();
  auto b = open();
  ASSERT_TRUE(b) << b.error().text();
  auto created = (*a)->tenants().Create(bg(), orm::TenantRecord{.Name = "neu"});
  ASSERT_TRUE(created) << created.error().text();

  const orm::Context ctx = orm::WithTenant(bg(), created->ID);
  // The nonce and the append go through b, while the tenant was created through a.
  auto used = repositories::NonceRepository(**b).Consume(ctx, "n-1", orm::Time::now().add(10min));
  ASSERT_TRUE(used) << used.error().text();
  auto sub = orm::New<domain::Submission>(**b);
  auto appended = orm::Append(*sub, ctx, domain::SubmissionReceived{.FormID = "contact"});
  ASSERT_TRUE(appended) << appended.error().text();
}

// A model whose tags cannot be read.
struct Broken {
  orm::ID ID;
  std::string Name;
  std::string Note;
  // ID is valid, while Name and Note are each wrong in a different way, so the failed start has
  // two separate problems to report.
  ORM_FIELDS(Broken, ORM_F(ID, "pk"), ORM_F(Name, "bogus"), ORM_F(Note, "enum"))
};

TEST_P(OpenTest, RegistrationProblemsFailTheMigration) {
  // The registration returns nothing, so its problems can surface only through the result of the
  // open. The regular models are registered first, leaving Broken as the sole cause.
  auto db = detail::openWith(bg(), database().driver(), kKey, [](orm::DB& d) {
    registerModels(d);
    orm::Register<Broken>(d, orm::ModelKind::CRUD, {orm::TenantFree()});
  });
  ASSERT_FALSE(db);
  // Both problems stand in one message, joined by a semicolon: registration does not stop at the
  // first.
  EXPECT_EQ(db.error().text(),
            "migration: orm: Broken.Name: unbekanntes Tag \"bogus\"; "
            "orm: Broken.Note: enum ohne Wertemenge");

  // The failed start left the database usable for the next one.
  auto again = open();
  EXPECT_TRUE(again) << again.error().text();
}

ORM_STORAGE_TESTS(OpenTest);

// Needs no fixture because it brings its own driver with an unusable connection string. Only the
// prefix is compared, as the rest of the text comes from below Open.
TEST(OpenFailure, UnreachableDatabase) {
  auto db = Open(orm::Context::Background(), orm::Postgres("no connection string"), kKey);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().text().starts_with("datenbank öffnen: ")) << db.error().text();
}

}  // namespace
}  // namespace storage
