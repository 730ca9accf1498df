/*
 * Runs Migrate on test databases and checks what it leaves behind: tables, indexes, the row in
 * tsrn_schema_state, the recorded phase changes and the list of deprecated columns. A handle
 * stands for one start of a program: a test migrates one handle, opens another on the same
 * database with a different version or different fields, and migrates that. Models and version are
 * declared on a handle before Migrate, which compares them with the stored state. The later shapes
 * of Item are registered under its name, so they count as changes to one model and share the table
 * item.
 */
#include "orm/migrate/migrate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "orm/sql/db.h"
#include "orm/sql/storage_testing.h"
#include "orm/worker/leases.h"

namespace orm {
namespace {

using testsupport::StorageTest;

struct Item {
  orm::ID ID;
  std::string Name;
  ORM_FIELDS(Item, ORM_F(ID, "pk"), ORM_M(Name))
};
struct ItemV2 {
  orm::ID ID;
  std::string Name;
  std::string Note;
  ORM_FIELDS(ItemV2, ORM_F(ID, "pk"), ORM_M(Name), ORM_M(Note))
};
struct Secret {
  orm::ID ID;
  std::string Value;
  ORM_FIELDS(Secret, ORM_F(ID, "pk"), ORM_F(Value, "encrypted"))
};
struct Noted {
  std::string Text;
  ORM_FIELDS(Noted, ORM_M(Text))
};
// The encrypted field sits on an event-sourced model here, which Migrate refuses even with a key
// provider.
struct Log : Aggregate {
  std::string Text;
  std::string Key;
  Status Apply(const Event&) { return {}; }
  ORM_FIELDS(Log, ORM_M(Text), ORM_F(Key, "encrypted"))
};

// A unique field, and an event store with its (geo, seq) index.
struct Keyed {
  orm::ID ID;
  std::string Code;
  ORM_FIELDS(Keyed, ORM_F(ID, "pk"), ORM_F(Code, "unique"))
};
struct Ledger : Aggregate {
  std::string Text;
  Status Apply(const Event&) { return {}; }
  ORM_FIELDS(Ledger, ORM_M(Text))
};

// Item in later releases: Name deprecated, then Note as well; Legacy comes with a deprecated field.
struct ItemNameDeprecated {
  orm::ID ID;
  std::string Name;
  std::string Note;
  ORM_FIELDS(ItemNameDeprecated, ORM_F(ID, "pk"), ORM_F(Name, "deprecated"), ORM_M(Note))
};
struct ItemAllDeprecated {
  orm::ID ID;
  std::string Name;
  std::string Note;
  ORM_FIELDS(ItemAllDeprecated, ORM_F(ID, "pk"), ORM_F(Name, "deprecated"),
             ORM_F(Note, "deprecated"))
};
struct Legacy {
  orm::ID ID;
  std::string OldCode;
  ORM_FIELDS(Legacy, ORM_F(ID, "pk"), ORM_F(OldCode, "deprecated"))
};

// Registers T under the model name "Item": a later declaration of Item. The registry keeps
// pointers into the description, so it lives as long as the program.
template <class T>
void registerAsItem(DB& db) {
  // Each T gets its own static copy, built at the first call and shared by later handles. Only the
  // name is replaced, so the columns remain those of T.
  static const RecordInfo info = [] {
    RecordInfo i = T::ormRecord();
    i.name = "Item";
    return i;
  }();
  registerModel(db.registry(), info, ModelKind::CRUD, {TenantFree()});
}

void registerItemV2(DB& db) { registerAsItem<ItemV2>(db); }

class MigrateTest : public StorageTest {
 protected:
  std::unique_ptr<DB> reopen(int version, bool v2) {
    auto d = database().open();
    EXPECT_TRUE(d);
    SchemaVersion(**d, version);
    if (v2)
      registerItemV2(**d);
    else
      Register<Item>(**d, ModelKind::CRUD, {TenantFree()});
    return std::move(*d);
  }
  // Gives one line per recorded phase change, oldest first, such as "2 idle->expanding true". The
  // last word says whether the change was applied by the instance of d, so rows written through
  // another handle end in false.
  std::vector<std::string> history(DB& d) {
    auto rows = d.q().query(bg(),
                            "SELECT version, phase_from, phase_to, applied_by FROM "
                            "tsrn_schema_history ORDER BY id");
    std::vector<std::string> out;
    while (rows->next())
      out.push_back(fmt::format("{} {}->{} {}", std::get<int64_t>((*rows)[0]),
                                std::get<std::string>((*rows)[1]),
                                std::get<std::string>((*rows)[2]),
                                std::get<std::string>((*rows)[3]) == d.instanceID().String()));
    return out;
  }
};

TEST_P(MigrateTest, FreshDatabase) {
  Register<Item>(db(), ModelKind::CRUD, {TenantFree()});
  SchemaVersion(db(), 2);
  ASSERT_TRUE(Migrate(db(), bg()));
  EXPECT_TRUE(db().migrated());
  for (const char* t :
       {"tsrn_schema_state", "tsrn_schema_history", "tsrn_instances", "tsrn_leases",
        "tsrn_deprecated", "tsrn_migration_progress", "tsrn_dualwrite_queue", "tsrn_tenants",
        "tsrn_event_types", "tsrn_checkpoints", "tsrn_geo_regions", "item"}) {
    auto cols = db().dialect().tableColumns(db().q(), t);
    ASSERT_TRUE(cols);
    EXPECT_FALSE(cols->empty()) << t;
  }
  // With no stored state to upgrade from, the declared version 2 becomes current at once: no
  // target stays open and no phase change is recorded. The upgrade from 1 to 2 further down takes
  // the phases instead.
  auto st = readSchemaState(db(), bg());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->current, 2);
  EXPECT_EQ(st->target, 0);
  EXPECT_EQ(st->phase, "idle");
  EXPECT_EQ(st->checksum.size(), 64u);
  EXPECT_TRUE(history(db()).empty());
  auto tenants = db().q().queryRow(bg(), "SELECT COUNT(*) FROM tsrn_tenants");
  EXPECT_EQ(std::get<int64_t>((*tenants)[0]), 1);
  auto inst = db().q().queryRow(bg(), "SELECT COUNT(*) FROM tsrn_instances");
  EXPECT_EQ(std::get<int64_t>((*inst)[0]), 1);

  // Close removes the instance of a migrated handle.
  ASSERT_TRUE(db().Close());
  auto again = reopen(2, false);
  // The new handle has not run Migrate and so has no row of its own; a count of 0 therefore shows
  // that Close took the old one away.
  auto after = again->q().queryRow(bg(), "SELECT COUNT(*) FROM tsrn_instances");
  EXPECT_EQ(std::get<int64_t>((*after)[0]), 0);
}

TEST_P(MigrateTest, StateBranches) {
  Register<Item>(db(), ModelKind::CRUD, {TenantFree()});
  SchemaVersion(db(), 2);
  ASSERT_TRUE(Migrate(db(), bg()));

  // Same version, same models: passes the checksum.
  EXPECT_TRUE(Migrate(*reopen(2, false), bg()));
  // Same version, changed models.
  auto changed = Migrate(*reopen(2, true), bg());
  ASSERT_FALSE(changed);
  EXPECT_TRUE(is(changed.error(), ErrModelsChanged));
  EXPECT_EQ(changed.error().text(),
            "orm: Modelle geändert ohne SchemaVersion-Erhöhung (DB-Stand v2)");
  // Older declared version than stored.
  auto older = Migrate(*reopen(1, false), bg());
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().text(), "orm: deklarierte SchemaVersion 1 ist älter als DB-Stand 2");
}

TEST_P(MigrateTest, UpgradeWalksThePhases) {
  Register<Item>(db(), ModelKind::CRUD, {TenantFree()});
  ASSERT_TRUE(Migrate(db(), bg()));  // version 1

  auto up = reopen(2, true);
  auto st = Migrate(*up, bg());
  ASSERT_TRUE(st) << st.error().text();
  auto state = readSchemaState(*up, bg());
  // Success does not mean that the upgrade is complete: it halts in dual-write with target 2, and
  // current still names version 1.
  EXPECT_EQ(state->current, 1);
  EXPECT_EQ(state->target, 2);
  EXPECT_EQ(state->phase, "dual-write");
  EXPECT_EQ(history(*up),
            (std::vector<std::string>{"2 idle->expanding true", "2 expanding->backfill true",
                                      "2 backfill->dual-write true"}));
  auto cols = up->dialect().tableColumns(up->q(), "item");
  EXPECT_NE(std::find(cols->begin(), cols->end(), "note"), cols->end());
  // The lease that guards the upgrade must be gone once Migrate returns, or the next start would
  // have to wait for its expiry.
  auto lease = up->q().queryRow(bg(), "SELECT COUNT(*) FROM tsrn_leases WHERE name = 'migration'");
  EXPECT_EQ(std::get<int64_t>((*lease)[0]), 0);

  // The next start in that state runs the schema again without a history row.
  auto next = reopen(2, true);
  ASSERT_TRUE(Migrate(*next, bg()));
  EXPECT_EQ(history(*next).size(), 3u);
}

TEST_P(MigrateTest, UpgradesListDeprecatedColumnsWithTheirFirstVersion) {
  Register<Item>(db(), ModelKind::CRUD, {TenantFree()});
  ASSERT_TRUE(Migrate(db(), bg()));  // version 1
  // Lists the deprecated columns as model, column and the version that first declared them so, for
  // example "Item.name 2".
  auto listed = [](DB& d) {
    auto rows = d.q().query(bg(),
                            "SELECT model, column_name, deprecated_in FROM tsrn_deprecated "
                            "ORDER BY model, column_name");
    std::vector<std::string> out;
    while (rows->next())
      out.push_back(fmt::format("{}.{} {}", std::get<std::string>((*rows)[0]),
                                std::get<std::string>((*rows)[1]), std::get<int64_t>((*rows)[2])));
    EXPECT_TRUE(rows->err());
    return out;
  };
  // One whole start: open, declare, register, migrate, list. The function pointer lets each call
  // register another shape of Item; the handle is destroyed when the lambda returns, before the
  // next start opens its own.
  auto start = [&](int version, void (*registerItem)(DB&)) {
    auto d = database().open();
    EXPECT_TRUE(d);
    SchemaVersion(**d, version);
    registerItem(**d);
    Register<Legacy>(**d, ModelKind::CRUD, {TenantFree()});
    auto st = Migrate(**d, bg());
    EXPECT_TRUE(st) << st.error().text();
    return listed(**d);
  };

  EXPECT_EQ(start(2, registerAsItem<ItemNameDeprecated>),
            (std::vector<std::string>{"Item.name 2", "Legacy.old_code 2"}));
  // A later upgrade adds the newly deprecated column and keeps the first version of the others.
  EXPECT_EQ(start(3, registerAsItem<ItemAllDeprecated>),
            (std::vector<std::string>{"Item.name 2", "Item.note 3", "Legacy.old_code 2"}));
}

TEST_P(MigrateTest, WaitsForAnotherInstancesUpgrade) {
  Register<Item>(db(), ModelKind::CRUD, {TenantFree()});
  ASSERT_TRUE(Migrate(db(), bg()));
  // Another instance holds the lease and finishes the upgrade meanwhile.
  auto other = reopen(2, true);
  // Held for 30 seconds and not released by the test, so waiting cannot get the lease within the
  // 300 milliseconds that the finisher takes.
  ASSERT_TRUE(*acquireLease(*other, bg(), "migration", std::chrono::seconds(30)));
  auto waiting = reopen(2, true);
  // Writes the state that an upgrade to version 2 ends in. The lease remains taken, so the stored
  // state is what tells the waiting Migrate that the work is done.
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)other->q().exec(bg(),
                          "UPDATE tsrn_schema_state SET target_version = 2, phase = 'dual-write'");
  });
  auto st = Migrate(*waiting, bg());
  // Joined before the ASSERT: leaving the test with a joinable thread would end the program
  // through std::terminate.
  finisher.join();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(waiting->migrated());
}

TEST_P(MigrateTest, EncryptedFieldsNeedAKeyProvider) {
  Register<Secret>(db(), ModelKind::CRUD, {TenantFree()});
  auto st = Migrate(db(), bg());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "orm: Secret.Value ist encrypted — orm.Encryption(KeyProvider) bei Open fehlt");
  // This handle has a key provider and does not register Secret, so the refusal below can come
  // only from the encrypted field of Log.
  auto keyed = database().open({Encryption(StaticKey(std::string(32, 'k')))});
  Register<Log>(**keyed, ModelKind::EventSourced, {Events({E<Noted>("log.noted")})});
  st = Migrate(**keyed, bg());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "orm: Log.Key: encrypted auf EventSourced-Modellen kommt später (v1: CRUD)");
}

TEST_P(MigrateTest, OlderStateTableGetsItsColumns) {
  // This form of the table lacks target_version and phase. Creating only missing tables would
  // leave it as it is, so Migrate has to add the columns before a phase can be stored and read
  // back.
  ASSERT_TRUE(
      db().q().exec(bg(),
                    "CREATE TABLE tsrn_schema_state (id INTEGER PRIMARY KEY CHECK (id = 1), "
                    "schema_version INTEGER NOT NULL, models_checksum TEXT NOT NULL, "
                    "updated_at TEXT NOT NULL)"));
  Register<Item>(db(), ModelKind::CRUD, {TenantFree()});
  ASSERT_TRUE(Migrate(db(), bg()));
  auto st = readSchemaState(db(), bg());
  EXPECT_EQ(st->phase, "idle");
}

class IndexHealTest : public MigrateTest {
 protected:
  std::unique_ptr<DB> keyed() {
    auto d = database().open();
    EXPECT_TRUE(d);
    Register<Keyed>(**d, ModelKind::CRUD, {TenantFree()});
    Register<Ledger>(**d, ModelKind::EventSourced, {Events({E<Noted>("ledger.noted")})});
    return std::move(*d);
  }
  bool hasIndex(DB& d, const std::string& table, const std::string& index) {
    auto names = d.dialect().tableIndexes(d.q(), table);
    EXPECT_TRUE(names) << names.error().text();
    return names && std::find(names->begin(), names->end(), index) != names->end();
  }
  // Two rows with one code: the second must be refused.
  void expectCodeUnique(DB& d) {
    EXPECT_TRUE(hasIndex(d, "keyed", "ux_keyed_code"));
    EXPECT_TRUE(hasIndex(d, "ledger_events", "ux_ledger_events_geo_seq"));
    // Both rows get an ID of their own, so the primary key cannot refuse the second one. The first
    // row stays in the table, so a second call on one database would fail at i = 0.
    for (int i = 0; i < 2; ++i) {
      auto r = d.q().exec(bg(), "INSERT INTO \"keyed\" (\"id\", \"code\") VALUES (?, 'x')",
                          {NewID().String()});
      EXPECT_EQ(static_cast<bool>(r), i == 0) << i;
    }
  }
};

// A first start that fails between a table and its index (an object of the index's name stands in
// the way once) leaves no table behind, so the next start creates it whole.
TEST_P(IndexHealTest, AnInterruptedFirstStartLeavesNoTableWithoutItsIndex) {
  // Tables and indexes share one name space in SQLite and PostgreSQL, so this table makes the
  // creation of the index fail after keyed itself has been created.
  ASSERT_TRUE(db().q().exec(bg(), "CREATE TABLE \"ux_keyed_code\" (x INTEGER)"));
  {
    auto first = keyed();
    auto st = Migrate(*first, bg());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("orm: keyed anlegen: ")) << st.error().text();
    auto cols = first->dialect().tableColumns(first->q(), "keyed");
    ASSERT_TRUE(cols);
    // tableColumns gives an empty list for a table that does not exist, so this shows that keyed
    // was taken back together with the failed index.
    EXPECT_TRUE(cols->empty());
  }
  ASSERT_TRUE(db().q().exec(bg(), "DROP TABLE \"ux_keyed_code\""));
  auto next = keyed();
  auto st = Migrate(*next, bg());
  ASSERT_TRUE(st) << st.error().text();
  expectCodeUnique(*next);
}

// A database that an older release left without indexes heals at the next start, also when the
// schema version and models are unchanged.
TEST_P(IndexHealTest, AnExistingTableGetsItsMissingIndexesAtTheNextStart) {
  {
    auto first = keyed();
    ASSERT_TRUE(Migrate(*first, bg()));
    ASSERT_TRUE(first->q().exec(bg(), "DROP INDEX \"ux_keyed_code\""));
    ASSERT_TRUE(first->q().exec(bg(), "DROP INDEX \"ux_ledger_events_geo_seq\""));
    // Makes sure the drop took effect; otherwise the next start would have nothing to heal and the
    // test would pass without showing anything.
    ASSERT_FALSE(hasIndex(*first, "keyed", "ux_keyed_code"));
  }
  auto next = keyed();
  auto st = Migrate(*next, bg());
  ASSERT_TRUE(st) << st.error().text();
  expectCodeUnique(*next);
}

ORM_STORAGE_TESTS(IndexHealTest);

TEST_P(MigrateTest, RegistrationErrorsComeFirst) {
  Register<Item>(db(), ModelKind::CRUD, {TenantFree(), Unique({"Nope"})});
  auto st = Migrate(db(), bg());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "orm: Item: Unique/Index nennt unbekanntes Feld \"Nope\"");
  EXPECT_FALSE(db().migrated());
  // The refusal comes before the state table is created, so a wrong registration does not get as
  // far as changing the schema.
  auto cols = db().dialect().tableColumns(db().q(), "tsrn_schema_state");
  EXPECT_TRUE(cols->empty());
}

ORM_STORAGE_TESTS(MigrateTest);

}  // namespace
}  // namespace orm
