// Fields as Repo and Query meet them in stored rows: columns added by a later release, types the
// codec cannot read, and values that cannot be sealed.

#include <gtest/gtest.h>

#include "orm/crud/query.h"
#include "orm/crud/repo.h"
#include "orm/crud/repo_testing.h"

namespace orm {
namespace {

// The first layout of a table ...
struct Entry {
  orm::ID ID;
  std::string Name;
  ORM_FIELDS(Entry, ORM_F(ID, "pk"), ORM_M(Name))
};
// ... and the same model after a release added a column of every kind.
struct EntryV2 {
  orm::ID ID;
  std::string Name;
  orm::ID OwnerID;
  Time SeenAt;
  std::optional<Time> DoneAt;
  Time CreatedAt;
  std::string Note;
  std::optional<std::string> Remark;
  int64_t Count = 0;
  uint32_t Small = 0;
  bool Flag = false;
  double Ratio = 0;
  Bytes Raw;
  std::vector<std::string> Tags;
  std::string Secret;
  Bytes SealedRaw;
  std::string Level;
  int64_t Version = 0;
  ORM_FIELDS(EntryV2, ORM_F(ID, "pk"), ORM_M(Name), ORM_M(OwnerID), ORM_M(SeenAt), ORM_M(DoneAt),
             ORM_F(CreatedAt, "autocreate"), ORM_M(Note), ORM_M(Remark), ORM_M(Count), ORM_M(Small),
             ORM_M(Flag), ORM_M(Ratio), ORM_M(Raw), ORM_F(Tags, "json"), ORM_F(Secret, "encrypted"),
             ORM_F(SealedRaw, "encrypted"), ORM_F(Level, "enum=low|high,default=low"),
             ORM_F(Version, "version"))
};

// A list without the json tag: the codec has no column form for it.
struct Labelled {
  orm::ID ID;
  std::vector<std::string> Tags;
  ORM_FIELDS(Labelled, ORM_F(ID, "pk"), ORM_M(Tags))
};

struct Sealed {
  orm::ID ID;
  std::string Secret;
  ORM_FIELDS(Sealed, ORM_F(ID, "pk"), ORM_F(Secret, "encrypted"))
};

// Hands out a key that AES cannot use.
struct OddKeyProvider final : KeyProvider {
  Result<Current> CurrentKey() const override { return Current{"odd", std::string(20, 'k')}; }
  Result<std::string> Key(std::string_view) const override { return std::string(20, 'k'); }
};

// Entry once more, with defaults of every number kind; and a new table with such defaults.
struct EntryDefaults {
  orm::ID ID;
  std::string Name;
  bool Active = false;
  bool Hidden = true;
  int64_t Limit = 0;
  uint16_t Port = 0;
  double Ratio = 0;
  ORM_FIELDS(EntryDefaults, ORM_F(ID, "pk"), ORM_M(Name), ORM_F(Active, "default=true"),
             ORM_F(Hidden, "default=0"), ORM_F(Limit, "default=-7"), ORM_F(Port, "default=587"),
             ORM_F(Ratio, "default=1.5"))
};
struct Switch {
  orm::ID ID;
  bool On = false;
  std::optional<int64_t> Level;
  ORM_FIELDS(Switch, ORM_F(ID, "pk"), ORM_F(On, "default=true"), ORM_F(Level, "default=3"))
};

// Times inside a JSON column.
struct Planned {
  orm::ID ID;
  std::vector<Time> Dates;
  ORM_FIELDS(Planned, ORM_F(ID, "pk"), ORM_F(Dates, "json"))
};

class StoredFieldsTest : public testsupport::ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Register<Entry>(db(), ModelKind::CRUD);
    Register<Labelled>(db(), ModelKind::CRUD, {TenantFree()});
    Register<Sealed>(db(), ModelKind::CRUD, {TenantFree()});
    Register<Planned>(db(), ModelKind::CRUD, {TenantFree()});
    migrate();
  }

  // Another process on the same database, with the given models and options.
  std::unique_ptr<DB> reopen(std::vector<Option> opts, const std::function<void(DB&)>& models) {
    auto d = database().open(std::move(opts));
    EXPECT_TRUE(d) << d.error().text();
    if (!d) return nullptr;
    models(**d);
    auto st = resolve((*d)->registry());
    EXPECT_TRUE(st) << st.error().text();
    st = applySchema(**d, bg());
    EXPECT_TRUE(st) << st.error().text();
    st = (*d)->tenants().bootstrap(bg());
    EXPECT_TRUE(st) << st.error().text();
    return std::move(*d);
  }

  int64_t rowsOf(const char* table) {
    auto row = db().q().queryRow(bg(), fmt::format("SELECT COUNT(*) FROM {}", table));
    EXPECT_TRUE(row);
    return row ? std::get<int64_t>((*row)[0]) : -1;
  }
};

TEST_P(StoredFieldsTest, RowsFromBeforeAddedColumnsReadAsZero) {
  std::vector<ID> ids;
  for (const char* name : {"a", "b"}) {
    Entry e{.Name = name};
    ASSERT_TRUE(Repo<Entry>(db()).Insert(inA(), e));
    ids.push_back(e.ID);
  }
  auto later = reopen(openOptions(), [](DB& d) {
    // The registry keeps pointers into the description.
    static const RecordInfo info = [] {
      RecordInfo i = EntryV2::ormRecord();
      i.name = "Entry";
      return i;
    }();
    registerModel(d.registry(), info, ModelKind::CRUD, {});
  });
  ASSERT_TRUE(later && !HasFailure());

  auto expectZero = [](const EntryV2& e, const std::string& name) {
    SCOPED_TRACE(name);
    EXPECT_EQ(e.Name, name);
    EXPECT_TRUE(e.OwnerID.IsZero());
    EXPECT_TRUE(e.SeenAt.isZero());
    EXPECT_FALSE(e.DoneAt.has_value());
    EXPECT_TRUE(e.CreatedAt.isZero());
    EXPECT_EQ(e.Note, "");
    EXPECT_FALSE(e.Remark.has_value());
    EXPECT_EQ(e.Count, 0);
    EXPECT_EQ(e.Small, 0u);
    EXPECT_FALSE(e.Flag);
    EXPECT_EQ(e.Ratio, 0.0);
    EXPECT_TRUE(e.Raw.empty());
    EXPECT_TRUE(e.Tags.empty());
    EXPECT_EQ(e.Secret, "");
    EXPECT_TRUE(e.SealedRaw.empty());
    EXPECT_EQ(e.Level, "low");  // the column's default fills the older rows
    EXPECT_EQ(e.Version, 0);
  };

  auto got = Repo<EntryV2>(*later).Get(inA(), ids[0]);
  ASSERT_TRUE(got) << got.error().text();
  expectZero(*got, "a");

  auto all = Query<EntryV2>(*later, inA()).OrderBy("Name", Dir::Asc).All();
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 2u);
  expectZero((*all)[0], "a");
  expectZero((*all)[1], "b");
  auto unset = Query<EntryV2>(*later, inA()).Where(Eq("Note", std::string())).Count();
  ASSERT_TRUE(unset) << unset.error().text();
  EXPECT_EQ(*unset, 2);

  // An older row takes the new fields like any other, its version included. A zero time is
  // written as NULL, which the NOT NULL time columns refuse, so the creation time is set too.
  EntryV2 e = std::move(*got);
  e.CreatedAt = Time::fromUnix(1600000000);
  e.OwnerID = NewID();
  e.SeenAt = Time::fromUnix(1700000000);
  e.Note = "neu";
  e.Count = -3;
  e.Small = 4000000000u;
  e.Flag = true;
  e.Raw = {1, 2};
  e.Tags = {"x"};
  e.Secret = "geheim";
  e.SealedRaw = {7};
  e.Level = "high";
  auto st = Repo<EntryV2>(*later).Update(inA(), e);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(e.Version, 1);
  auto back = Query<EntryV2>(*later, inA()).Where(Eq("Note", std::string("neu"))).First();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->ID, ids[0]);
  EXPECT_EQ(back->OwnerID, e.OwnerID);
  EXPECT_EQ(back->SeenAt, e.SeenAt);
  EXPECT_EQ(back->CreatedAt, e.CreatedAt);
  EXPECT_EQ(back->Small, 4000000000u);
  EXPECT_TRUE(back->Flag);
  EXPECT_EQ(back->Raw, e.Raw);
  EXPECT_EQ(back->Tags, e.Tags);
  EXPECT_EQ(back->Secret, "geheim");
  EXPECT_EQ(back->SealedRaw, e.SealedRaw);
  EXPECT_EQ(back->Level, "high");
  EXPECT_EQ(back->Version, 1);
}

// Declared defaults of booleans and numbers are the database's literals: older rows take them
// when the column is added, and a row written without the column takes them in a new table.
TEST_P(StoredFieldsTest, BooleanAndNumberDefaultsAreReadBack) {
  Entry e{.Name = "alt"};
  ASSERT_TRUE(Repo<Entry>(db()).Insert(inA(), e));
  auto later = reopen(openOptions(), [](DB& d) {
    static const RecordInfo info = [] {
      RecordInfo i = EntryDefaults::ormRecord();
      i.name = "Entry";
      return i;
    }();
    registerModel(d.registry(), info, ModelKind::CRUD, {});
    Register<Switch>(d, ModelKind::CRUD, {TenantFree()});
  });
  ASSERT_TRUE(later && !HasFailure());
  auto got = Repo<EntryDefaults>(*later).Get(inA(), e.ID);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->Active);
  EXPECT_FALSE(got->Hidden);
  EXPECT_EQ(got->Limit, -7);
  EXPECT_EQ(got->Port, 587);
  EXPECT_EQ(got->Ratio, 1.5);

  const ID id = NewID();
  ASSERT_TRUE(later->q().exec(bg(), "INSERT INTO \"switch\" (\"id\") VALUES (?)", {id.String()}));
  auto sw = Repo<Switch>(*later).Get(bg(), id);
  ASSERT_TRUE(sw) << sw.error().text();
  EXPECT_TRUE(sw->On);
  EXPECT_EQ(sw->Level, 3);
}

TEST_P(StoredFieldsTest, FieldWithoutColumnFormIsNeitherWrittenNorRead) {
  Labelled l{.Tags = {"a"}};
  auto st = Repo<Labelled>(db()).Insert(bg(), l);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "orm: Spalte tags: nicht unterstützter Typ []string");
  EXPECT_EQ(rowsOf("labelled"), 0);

  // A row that another program wrote.
  const ID id = NewID();
  ASSERT_TRUE(
      db().q().exec(bg(), "INSERT INTO labelled (id, tags) VALUES (?, 'a')", {id.String()}));
  const std::string want = "orm: Spalte tags: nicht unterstützter Zieltyp []string";
  auto got = Repo<Labelled>(db()).Get(bg(), id);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), want);
  auto all = Query<Labelled>(db(), bg()).All();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text(), want);
}

TEST_P(StoredFieldsTest, KeyThatCannotSealFailsTheWrite) {
  auto odd = reopen({Encryption(std::make_shared<OddKeyProvider>())},
                    [](DB& d) { Register<Sealed>(d, ModelKind::CRUD, {TenantFree()}); });
  ASSERT_TRUE(odd && !HasFailure());
  const std::string want = "orm: Verschlüsselung: crypto/aes: invalid key size 20";

  Sealed s{.Secret = "geheim"};
  auto st = Repo<Sealed>(*odd).Insert(bg(), s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), want);
  EXPECT_EQ(rowsOf("sealed"), 0);

  Sealed kept{.Secret = "alt"};
  ASSERT_TRUE(Repo<Sealed>(db()).Insert(bg(), kept));
  auto changed = Query<Sealed>(*odd, bg()).UpdateSet({Set("Secret", std::string("neu"))});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), want);
  EXPECT_EQ(Repo<Sealed>(db()).Get(bg(), kept.ID)->Secret, "alt");
}

// A time inside a JSON column is held to the years of a time column: any other gives a text that
// no longer parses, and every later read of the table would fail.
TEST_P(StoredFieldsTest, TimesInJSONOutsideTheStoredYearsAreRefused) {
  auto repo = Repo<Planned>(db());
  const Time ok = Time::fromCivil(2030, 1, 2, 3, 4, 5, 0, 3600);
  for (Time bad :
       {Time::fromCivil(10000, 1, 1, 0, 0, 0, 0, 0), Time::fromUnix(Time::kZeroUnix - 1)}) {
    Planned p{.Dates = {ok, bad}};
    auto st = repo.Insert(bg(), p);
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), ErrTimeRange)) << st.error().text();
  }
  EXPECT_EQ(rowsOf("planned"), 0);
  Planned good{.Dates = {ok, Time{}}};
  ASSERT_TRUE(repo.Insert(bg(), good));
  good.Dates.push_back(Time::fromCivil(10000, 1, 1, 0, 0, 0, 0, 0));
  EXPECT_TRUE(is(repo.Update(bg(), good).error(), ErrTimeRange));
  auto all = Query<Planned>(db(), bg()).All();
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Dates, (std::vector<Time>{ok, Time{}}));
}

ORM_STORAGE_TESTS(StoredFieldsTest);

}  // namespace
}  // namespace orm
