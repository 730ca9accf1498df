/*
 * Runs the schema generator on the storages StorageTest supplies, SQLite and PostgreSQL, and
 * compares what the catalog holds afterwards. Each case registers small models, brings the
 * database up through system tables, resolve and applySchema, and then inspects the result. SQLite
 * keeps the text of its CREATE statements, so it is compared literally; PostgreSQL is checked
 * through names, kinds and column types. Besides a fresh database the cases cover a second run, a
 * table that grows under a later declaration and a reference cycle.
 */
#include "orm/migrate/schema.h"

#include <gtest/gtest.h>

#include "orm/migrate/systables.h"
#include "orm/model/resolve.h"
#include "orm/sql/db.h"
#include "orm/sql/storage_testing.h"

namespace orm {
namespace {

using testsupport::StorageTest;

// Only LastLoginAt may be NULL, because it is a std::optional. Email is NOT NULL although it is
// not marked required, so nullability follows the C++ type here.
struct User {
  orm::ID ID;
  Time CreatedAt;
  Time UpdatedAt;
  std::string Username;
  std::string Email;
  std::string PasswordHash;
  bool IsSystem = false;
  std::optional<Time> LastLoginAt;
  std::vector<std::string> Roles;
  ORM_FIELDS(User, ORM_F(ID, "pk"), ORM_F(CreatedAt, "autocreate"), ORM_F(UpdatedAt, "autoupdate"),
             ORM_F(Username, "unique,required"), ORM_M(Email), ORM_F(PasswordHash, "required"),
             ORM_M(IsSystem), ORM_M(LastLoginAt), ORM_F(Roles, "json"))
};

// The reference names no delete rule and so expects RESTRICT. Scope combines an enum with a
// default, which puts DEFAULT and CHECK on one column.
struct APIKey {
  orm::ID ID;
  std::string Prefix;
  orm::ID UserID;
  std::string Scope;
  ORM_FIELDS(APIKey, ORM_F(ID, "pk"), ORM_F(Prefix, "index"), ORM_F(UserID, "ref=User,required"),
             ORM_F(Scope, "enum=read|readwrite,default=readwrite"))
};

// Value is both unique and indexed, and the model is registered without TenantFree, so one field
// tests both the choice of index and the tenant column.
struct Nonce {
  orm::ID ID;
  std::string Value;
  ORM_FIELDS(Nonce, ORM_F(ID, "pk"), ORM_F(Value, "unique,index,required"))
};

// Serves only as the payload of Story's event, so it needs no key and gets no table of its own.
struct Note {
  std::string Text;
  ORM_FIELDS(Note, ORM_M(Text))
};
// Declares no ID; the generator adds the key column to the read model. Apply can stay empty
// because no event is applied in these tests.
struct Story : Aggregate {
  std::string Title;
  Status Apply(const Event&) { return {}; }
  ORM_FIELDS(Story, ORM_F(Title, "index"))
};

// The same table as a later release declares it: every kind of added column.
struct Grown {
  orm::ID ID;
  std::string Name;
  // ID and Name already exist in Small. The fields from here on are the ones ALTER TABLE has to
  // add.
  std::string Note;
  int64_t Count = 0;
  std::vector<std::string> Tags;
  std::string Secret;
  std::string Mode;
  std::optional<Time> SeenAt;
  std::string Code;
  ORM_FIELDS(Grown, ORM_F(ID, "pk"), ORM_M(Name), ORM_M(Note), ORM_M(Count), ORM_F(Tags, "json"),
             ORM_F(Secret, "encrypted"), ORM_F(Mode, "enum=a|b,default=a"), ORM_M(SeenAt),
             ORM_F(Code, "unique"))
};
struct Small {
  orm::ID ID;
  std::string Name;
  ORM_FIELDS(Small, ORM_F(ID, "pk"), ORM_M(Name))
};

class SchemaTest : public StorageTest {
 protected:
  // The system tables go first because tenant-bound tables refer to tsrn_tenants, and resolve must
  // run before applySchema, which follows the references between models. A failed ASSERT leaves
  // only this helper; the calling test goes on.
  void migrate(DB& d) {
    ASSERT_TRUE(bootstrapSystemTables(d, bg()));
    auto st = resolve(d.registry());
    ASSERT_TRUE(st) << st.error().text();
    st = applySchema(d, bg());
    ASSERT_TRUE(st) << st.error().text();
  }
  std::vector<std::string> sqliteMaster(DB& d) {
    auto rows = d.q().query(bg(), "SELECT type, name, sql FROM sqlite_master ORDER BY name");
    std::vector<std::string> out;
    EXPECT_TRUE(rows) << rows.error().text();
    if (!rows) return out;
    while (rows->next()) {
      // SQLite stores no statement for the indexes it makes itself, for example behind a text
      // primary key. Their sql is NULL and becomes an empty string here.
      const auto* sql = std::get_if<std::string>(&rows->row()[2]);
      out.push_back(std::get<std::string>(rows->row()[1]) + ": " + (sql ? *sql : ""));
    }
    return out;
  }
  // Gives one line per relation as name:kind:columns, each column with its type and whether it is
  // NOT NULL, as in "roles jsonb true". The kinds used below are r for a table, p for a
  // partitioned table and i for an index. The condition attnum > 0 leaves out PostgreSQL's system
  // columns.
  std::vector<std::string> pgObjects(DB& d) {
    auto rows = d.q().query(
        bg(),
        "SELECT c.relname || ':' || c.relkind::text || ':' || coalesce(string_agg(a.attname || ' ' "
        "|| "
        "format_type(a.atttypid, a.atttypmod) || ' ' || a.attnotnull::text, ',' ORDER BY "
        "a.attnum), '') "
        "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
        "LEFT JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 "
        "WHERE n.nspname = current_schema() GROUP BY c.relname, c.relkind ORDER BY c.relname");
    std::vector<std::string> out;
    EXPECT_TRUE(rows) << rows.error().text();
    if (!rows) return out;
    while (rows->next()) out.push_back(std::get<std::string>(rows->row()[0]));
    return out;
  }
  // Both queries sort by name, so two results can be compared as whole vectors.
  std::vector<std::string> objects(DB& d) { return onSQLite() ? sqliteMaster(d) : pgObjects(d); }
};

TEST_P(SchemaTest, CreatesTablesIndexesAndEventStore) {
  Register<User>(db(), ModelKind::CRUD, {TenantFree()});
  Register<APIKey>(db(), ModelKind::CRUD, {TenantFree()});
  Register<Nonce>(db(), ModelKind::CRUD);
  Register<Story>(db(), ModelKind::EventSourced, {Events({E<Note>("story.noted")})});
  migrate(db());
  auto first = objects(db());

  if (onSQLite()) {
    // Compares the complete line, so a change in clause order or even in spacing makes the
    // expectation fail.
    auto has = [&](const std::string& line) {
      return std::find(first.begin(), first.end(), line) != first.end();
    };
    EXPECT_TRUE(
        has("user: CREATE TABLE \"user\" (\n"
            "  \"id\" TEXT PRIMARY KEY,\n"
            "  \"created_at\" TEXT NOT NULL,\n"
            "  \"updated_at\" TEXT NOT NULL,\n"
            "  \"username\" TEXT NOT NULL,\n"
            "  \"email\" TEXT NOT NULL,\n"
            "  \"password_hash\" TEXT NOT NULL,\n"
            "  \"is_system\" INTEGER NOT NULL,\n"
            "  \"last_login_at\" TEXT,\n"
            "  \"roles\" TEXT NOT NULL,\n"
            "  geo TEXT NOT NULL DEFAULT 'local'\n"
            ")"));
    EXPECT_TRUE(has(
        "ux_user_username: CREATE UNIQUE INDEX \"ux_user_username\" ON \"user\" (\"username\")"));
    EXPECT_TRUE(
        has("api_key: CREATE TABLE \"api_key\" (\n"
            "  \"id\" TEXT PRIMARY KEY,\n"
            "  \"prefix\" TEXT NOT NULL,\n"
            "  \"user_id\" TEXT NOT NULL,\n"
            "  \"scope\" TEXT NOT NULL DEFAULT 'readwrite' CHECK (\"scope\" IN ('read', "
            "'readwrite')),\n"
            "  geo TEXT NOT NULL DEFAULT 'local',\n"
            "  FOREIGN KEY (\"user_id\") REFERENCES \"user\" (\"id\") ON DELETE RESTRICT\n"
            ")"));
    EXPECT_TRUE(
        has("ix_api_key_prefix: CREATE INDEX \"ix_api_key_prefix\" ON \"api_key\" (\"prefix\")"));
    // Unique wins over index, and tenant-bound uniques lead with tenant_id.
    EXPECT_TRUE(
        has("ux_nonce_value: CREATE UNIQUE INDEX \"ux_nonce_value\" ON \"nonce\" (\"tenant_id\", "
            "\"value\")"));
    // Plain indexes get no tenant_id, so this is exactly the text a second index on the field
    // would have.
    EXPECT_FALSE(has("ix_nonce_value: CREATE INDEX \"ix_nonce_value\" ON \"nonce\" (\"value\")"));
    // Title is nullable here although it is a plain string, because read model columns are written
    // without constraints.
    EXPECT_TRUE(
        has("story: CREATE TABLE \"story\" (\n"
            "  \"id\" TEXT PRIMARY KEY,\n"
            "  \"title\" TEXT,\n"
            "  tenant_id TEXT NOT NULL REFERENCES tsrn_tenants (tenant_id),\n"
            "  geo TEXT NOT NULL DEFAULT 'local',\n"
            "  \"aggregate_seq\" INTEGER NOT NULL DEFAULT 0\n"
            ")"));
    EXPECT_TRUE(
        has("ux_story_events_geo_seq: CREATE UNIQUE INDEX \"ux_story_events_geo_seq\" ON "
            "\"story_events\" (\"geo\", \"seq\")"));
    EXPECT_TRUE(
        has("ix_story_events_archive_geo_seq: CREATE INDEX \"ix_story_events_archive_geo_seq\" "
            "ON \"story_events_archive\" (\"geo\", \"seq\")"));
  } else {
    // Returns the first match or an empty string. The colons in the prefix matter:
    // "story_events:p:" cannot match the archive or a partition.
    auto find = [&](std::string_view prefix) -> std::string {
      for (const auto& o : first)
        if (o.starts_with(prefix)) return o;
      return "";
    };
    EXPECT_NE(find("story_events:p:"), "");  // partitioned by geo
    EXPECT_NE(find("story_events_geo_default:r:"), "");
    EXPECT_NE(find("story_events_archive:r:"), "");
    EXPECT_NE(find("story_snapshots:r:"), "");
    EXPECT_NE(find("ux_nonce_value:i:"), "");
    // The final true or false is the NOT NULL flag: roles is mandatory, last_login_at is not.
    EXPECT_NE(find("user:r:").find("roles jsonb true"), std::string::npos);
    EXPECT_NE(find("user:r:").find("last_login_at text false"), std::string::npos);
  }

  // A second run only reads.
  migrate(db());
  EXPECT_EQ(objects(db()), first);
}

TEST_P(SchemaTest, AddsMissingColumnsReadableInOldRows) {
  {
    // The older release gets its own handle with its own registry, so the name Small can be
    // registered again on db() below. The block ends its life before the second migration.
    auto old = database().open();
    ASSERT_TRUE(old);
    Register<Small>(**old, ModelKind::CRUD, {TenantFree()});
    migrate(**old);
    // The row has to exist before the columns are added, since the test is about the values it
    // shows afterwards.
    ASSERT_TRUE((*old)->q().exec(bg(), "INSERT INTO \"small\" (\"id\", \"name\") VALUES (?, ?)",
                                 {NewID().String(), std::string("alt")}));
  }
  // The same table under the later declaration.
  struct Renamed : Grown {};
  Registry& reg = db().registry();
  // Takes the fields of Grown under the name Small, so applySchema finds the existing table and
  // adds what is missing instead of creating a new one.
  RecordInfo info = Grown::ormRecord();
  info.name = "Small";
  info.type = typeid(Renamed);
  registerModel(reg, info, ModelKind::CRUD, {TenantFree()});
  migrate(db());

  auto rows = db().q().query(bg(),
                             "SELECT \"note\", \"count\", \"tags\", \"secret\", \"mode\", "
                             "\"seen_at\", \"code\" FROM \"small\"");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_TRUE(rows->next());
  const auto& r = rows->row();
  EXPECT_EQ(std::get<std::string>(r[0]), "");
  EXPECT_EQ(std::get<int64_t>(r[1]), 0);
  // This is the JSON value null as text, not an SQL NULL, because the column is NOT NULL.
  EXPECT_EQ(std::get<std::string>(r[2]), "null");
  EXPECT_TRUE(std::holds_alternative<Bytes>(r[3]) && std::get<Bytes>(r[3]).empty());
  // Comes from the declared default, which takes the place of the zero literal and satisfies the
  // CHECK.
  EXPECT_EQ(std::get<std::string>(r[4]), "a");
  // An optional field is added without NOT NULL or a default, so old rows hold a real NULL.
  EXPECT_TRUE(isNull(r[5]));
  EXPECT_EQ(std::get<std::string>(r[6]), "");
  rows->close();

  // Every declared index of an existing table is made sure of, the added unique field's too.
  auto indexes = db().dialect().tableIndexes(db().q(), "small");
  ASSERT_TRUE(indexes);
  EXPECT_NE(std::find(indexes->begin(), indexes->end(), "ux_small_code"), indexes->end());
}

struct A;
struct B;
// BID must be optional, since ondelete=setnull writes NULL into it. Together with B::AID it closes
// the cycle.
struct A {
  orm::ID ID;
  std::optional<orm::ID> BID;
  ORM_FIELDS(A, ORM_F(ID, "pk"), ORM_F(BID, "ref=B,ondelete=setnull"))
};
struct B {
  orm::ID ID;
  orm::ID AID;
  ORM_FIELDS(B, ORM_F(ID, "pk"), ORM_F(AID, "ref=A"))
};

TEST_P(SchemaTest, CycleFailsBeforeAnyTable) {
  Register<A>(db(), ModelKind::CRUD, {TenantFree()});
  Register<B>(db(), ModelKind::CRUD, {TenantFree()});
  ASSERT_TRUE(bootstrapSystemTables(db(), bg()));
  // resolve accepts the cycle; only the sorting at the start of applySchema rejects it.
  ASSERT_TRUE(resolve(db().registry()));
  auto st = applySchema(db(), bg());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "orm: zyklische Referenzen um Model A");
  // The read succeeds with an empty list, which is how the dialect reports a table that does not
  // exist.
  auto cols = db().dialect().tableColumns(db().q(), "a");
  EXPECT_TRUE(cols && cols->empty());
}

ORM_STORAGE_TESTS(SchemaTest);

}  // namespace
}  // namespace orm
