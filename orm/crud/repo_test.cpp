/*
 * Runs the typed repository over a migrated schema and checks what each operation returns, what it
 * writes back into the caller's record and what ends up in the tables. The fixture registers the
 * models, migrates, then inserts one holder whose generated ID paper() copies into new records, so
 * that order must stay. Most refusal tests look at two things: the sentinel error, and that the
 * data is unchanged afterwards. Statement counts come from a CountingHandle put in front of the
 * database, which shows which refusals happen before any SQL runs.
 */
#include "orm/crud/repo.h"

#include <gtest/gtest.h>

#include <functional>

#include "orm/base/clock.h"
#include "orm/crud/repo_testing.h"

namespace orm {
namespace {

using testsupport::CountingHandle;

struct Holder {
  // The qualified type is needed: inside the struct the member ID takes over the plain name, so
  // later members such as HolderID in Paper must write orm::ID too.
  orm::ID ID;
  std::string Name;
  ORM_FIELDS(Holder, ORM_F(ID, "pk"), ORM_M(Name))
};

struct Shelf {
  orm::ID ID;
  std::string Name;
  ORM_FIELDS(Shelf, ORM_F(ID, "pk"), ORM_M(Name))
};

// Carries the field tags whose effects the tests below observe. Adding a tag to a field means
// giving paper() a value that satisfies it, or nearly all tests fail at their first insert.
struct Paper {
  orm::ID ID;
  Time CreatedAt;
  Time UpdatedAt;
  std::string Title;
  int64_t Pages = 0;
  bool Published = false;
  std::string Source;
  std::string Kind;
  std::string Secret;
  orm::ID HolderID;
  // An absent optional reference is skipped by the checks, and the setnull rule can empty it again
  // when its shelf is deleted.
  std::optional<orm::ID> ShelfID;
  int64_t Version = 0;
  std::string Code;
  // The list of Kind starts with an empty entry, so the unset Kind of paper() is a permitted
  // value. Source does not list the empty text and relies on its default being filled in first.
  ORM_FIELDS(Paper, ORM_F(ID, "pk"), ORM_F(CreatedAt, "autocreate"), ORM_F(UpdatedAt, "autoupdate"),
             ORM_F(Title, "required"), ORM_F(Pages, "required"), ORM_F(Published, "required"),
             ORM_F(Source, "enum=manual|auto,default=manual"), ORM_F(Kind, "enum=|ip|cidr"),
             ORM_F(Secret, "encrypted"), ORM_F(HolderID, "ref=Holder,required"),
             ORM_F(ShelfID, "ref=Shelf,ondelete=setnull"), ORM_F(Version, "version"),
             ORM_F(Code, "immutable"))
};

// Payload type for the one event registered with Saga. The tests append no event; registration
// just needs a type to bind to the name.
struct Jotted {
  std::string Text;
  ORM_FIELDS(Jotted, ORM_M(Text))
};
struct Saga : Aggregate {
  std::string Title;
  // Accepts whatever event it is given without changing state, which is enough here because no
  // test loads or appends to a Saga.
  Status Apply(const Event&) { return {}; }
  ORM_FIELDS(Saga, ORM_M(Title))
};

// Tenant-bound, and nothing an upsert could update.
struct Stamp {
  orm::ID ID;
  std::string Code;
  ORM_FIELDS(Stamp, ORM_F(ID, "pk"), ORM_F(Code, "immutable"))
};

// Deliberately left out of SetUp, so its repository has no model and must answer with the
// unregistered refusal.
struct Stray {
  orm::ID ID;
  ORM_FIELDS(Stray, ORM_F(ID, "pk"))
};

// Shared fixture: SetUp leaves a migrated database and one stored holder behind, and each test
// builds its papers on top of that.
class RepoTest : public testsupport::ModelTest {
 protected:
  // The handle's clock: frozen unless a test moves it.
  ManualClock clock_;
  // Appends to the base options instead of replacing them, so the storage setup of ModelTest stays
  // in force while the generated times come from clock_.
  std::vector<Option> openOptions() const override {
    auto opts = ModelTest::openOptions();
    opts.push_back(WithClock(clock_));
    return opts;
  }

  void SetUp() override {
    ModelTest::SetUp();
    // A skip or fatal assertion in the base SetUp only leaves that function, so it has to be asked
    // for here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Being tenant-free, holders can be written with a context that has no tenant, and papers of
    // both tenants can refer to the same one.
    Register<Holder>(db(), ModelKind::CRUD, {TenantFree()});
    Register<Shelf>(db(), ModelKind::CRUD);
    Register<Paper>(db(), ModelKind::CRUD);
    Register<Stamp>(db(), ModelKind::CRUD);
    Register<Saga>(db(), ModelKind::EventSourced, {Events({E<Jotted>("saga.noted")})});
    migrate();
    if (HasFatalFailure()) return;
    holder.Name = "Ada";
    // Insert writes the generated ID back into holder. paper() reads it from there, so no paper
    // can be built before this succeeds.
    ASSERT_TRUE(Repo<Holder>(db()).Insert(bg(), holder));
  }

  // A document that passes every check.
  Paper paper() const {
    // ID, times, Source, Kind and ShelfID stay unset on purpose: tests watch Insert fill the
    // generated ones and the default, and set the others themselves.
    Paper d;
    d.Title = "Bericht";
    d.Pages = 3;
    d.Published = true;
    d.Secret = "geheim";
    d.HolderID = holder.ID;
    d.Code = "c1";
    return d;
  }

  Paper stored(const Context& ctx) {
    Paper d = paper();
    auto st = Repo<Paper>(db()).Insert(ctx, d);
    // EXPECT is used because ASSERT contains a plain return, which does not compile in a function
    // returning a value. After a failure the unsaved record is still returned.
    EXPECT_TRUE(st) << st.error().text();
    return d;
  }

  Holder holder;
};

TEST_P(RepoTest, InsertFillsGeneratedValuesAndReadsBack) {
  // The non-zero sub-second part makes the comparison after reading back fail if storage cuts the
  // time to whole seconds.
  const Time fixed = Time::fromUnix(1700000000, 123456789);
  clock_.set(fixed);
  CountingHandle h(db());
  Paper d = paper();
  ASSERT_TRUE(Repo<Paper>(h).Insert(inA(), d));
  // One INSERT that checks the holder itself; the absent shelf reference is not checked.
  EXPECT_EQ(h.statements, 1);
  EXPECT_FALSE(d.ID.IsZero());
  EXPECT_EQ(d.CreatedAt, fixed);
  EXPECT_EQ(d.UpdatedAt, fixed);
  EXPECT_EQ(d.Source, "manual");  // the default, before the enum check

  auto got = Repo<Paper>(db()).Get(inA(), d.ID);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->ID, d.ID);
  EXPECT_EQ(got->CreatedAt, fixed);
  EXPECT_EQ(got->Title, "Bericht");
  EXPECT_EQ(got->Pages, 3);
  EXPECT_TRUE(got->Published);
  EXPECT_EQ(got->Source, "manual");
  EXPECT_EQ(got->Secret, "geheim");
  EXPECT_EQ(got->HolderID, holder.ID);
  EXPECT_FALSE(got->ShelfID.has_value());
  EXPECT_EQ(got->Code, "c1");

  // The secret is stored sealed.
  auto raw =
      db().q().queryRow(bg(), "SELECT \"secret\" FROM \"paper\" WHERE \"id\" = ?", {d.ID.String()});
  // This read bypasses the repository, so the column arrives as stored: bytes, not text, and
  // without the plain word in them.
  ASSERT_TRUE(raw);
  ASSERT_TRUE(std::holds_alternative<Bytes>((*raw)[0]));
  EXPECT_EQ(toString(std::get<Bytes>((*raw)[0])).find("geheim"), std::string::npos);

  // A given ID and creation time stay.
  Paper e = paper();
  // Values set beforehand count as given and are kept, while UpdatedAt is still taken from the
  // clock, which stands at fixed.
  e.ID = NewID();
  e.CreatedAt = Time::fromUnix(1600000000);
  const ID given = e.ID;
  ASSERT_TRUE(Repo<Paper>(db()).Insert(inA(), e));
  EXPECT_EQ(e.ID, given);
  EXPECT_EQ(e.CreatedAt, Time::fromUnix(1600000000));
  EXPECT_EQ(e.UpdatedAt, fixed);
}

TEST_P(RepoTest, InsertRefusals) {
  Shelf other{.Name = "fremd"};
  // Must run before the case table is built, because the expected texts there copy the ID that
  // this insert generates.
  ASSERT_TRUE(Repo<Shelf>(db()).Insert(inB(), other));
  const ID missing = NewID();
  // One refusal: change spoils a fresh valid paper, sentinel is the error kind it must match, and
  // text is the complete message, including field and value.
  struct Case {
    const char* name;
    std::function<void(Paper&)> change;
    const Error* sentinel;
    std::string text;
  };
  // For numbers and booleans, required means different from zero and false. Enum matching is
  // case-sensitive, and the message escapes control characters, so a line break in the value
  // appears as a backslash and n.
  const Case cases[] = {
      {"empty text", [](Paper& d) { d.Title = ""; }, &ErrRequired,
       "orm: required-Feld nicht gesetzt: Paper.Title"},
      {"zero number", [](Paper& d) { d.Pages = 0; }, &ErrRequired,
       "orm: required-Feld nicht gesetzt: Paper.Pages"},
      {"false", [](Paper& d) { d.Published = false; }, &ErrRequired,
       "orm: required-Feld nicht gesetzt: Paper.Published"},
      {"zero reference", [](Paper& d) { d.HolderID = ID{}; }, &ErrRequired,
       "orm: required-Feld nicht gesetzt: Paper.HolderID"},
      {"enum case", [](Paper& d) { d.Source = "Manual"; }, &ErrEnumValue,
       "orm: Wert außerhalb der enum-Wertemenge: Paper.Source = \"Manual\" (erlaubt: manual|auto)"},
      {"enum unknown", [](Paper& d) { d.Kind = "dns\n"; }, &ErrEnumValue,
       "orm: Wert außerhalb der enum-Wertemenge: Paper.Kind = \"dns\\n\" (erlaubt: |ip|cidr)"},
      {"missing target", [&](Paper& d) { d.HolderID = missing; }, &ErrRefTargetMissing,
       "orm: Referenzziel existiert nicht oder fremder Tenant: Paper.HolderID → Holder(" +
           missing.String() + ")"},
      {"other tenant's target", [&](Paper& d) { d.ShelfID = other.ID; }, &ErrRefTargetMissing,
       "orm: Referenzziel existiert nicht oder fremder Tenant: Paper.ShelfID → Shelf(" +
           other.ID.String() + ")"},
      {"both targets missing: the first is named",
       [&](Paper& d) {
         // Both references are wrong at once; the message must name HolderID, which is declared
         // before ShelfID.
         d.HolderID = missing;
         d.ShelfID = other.ID;
       },
       &ErrRefTargetMissing,
       "orm: Referenzziel existiert nicht oder fremder Tenant: Paper.HolderID → Holder(" +
           missing.String() + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Paper d = paper();
    c.change(d);
    auto st = Repo<Paper>(db()).Insert(inA(), d);
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), *c.sentinel));
    EXPECT_EQ(st.error().text(), c.text);
  }
  // None of the refused inserts may have left a row behind, including those refused over a
  // reference target.
  auto n = Query<Paper>(db(), inA()).Count();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

TEST_P(RepoTest, TenantScope) {
  CountingHandle h(db());
  auto repo = Repo<Paper>(h);
  // A context without a tenant and one carrying the zero ID are treated alike.
  for (const Context& ctx : {bg(), WithTenant(bg(), ID{})}) {
    Paper d = paper();
    auto st = repo.Insert(ctx, d);
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), ErrNoTenant));
    EXPECT_TRUE(d.ID.IsZero());  // untouched
    EXPECT_TRUE(d.CreatedAt.isZero());
    EXPECT_TRUE(is(repo.Get(ctx, NewID()).error(), ErrNoTenant));
    // d still has the zero ID, which would otherwise give ErrNoRecord. Getting ErrNoTenant shows
    // that the tenant is resolved first.
    EXPECT_TRUE(is(repo.Update(ctx, d).error(), ErrNoTenant));
    EXPECT_TRUE(is(repo.Delete(ctx, NewID()).error(), ErrNoTenant));
  }
  EXPECT_EQ(h.statements, 0);

  // The first ID was never created as a tenant; the second exists and is archived just before its
  // turn. Both get the same error.
  for (const ID& t : {NewID(), tenantB}) {
    if (t == tenantB) {
      ASSERT_TRUE(db().tenants().Archive(bg(), tenantB));
    }
    Paper d = paper();
    auto st = repo.Insert(WithTenant(bg(), t), d);
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), ErrTenantInactive));
    EXPECT_EQ(st.error().text(), "orm: Tenant existiert nicht oder ist archiviert: " + t.String());
    EXPECT_FALSE(d.ID.IsZero());  // already prepared
    EXPECT_FALSE(d.UpdatedAt.isZero());
  }
}

TEST_P(RepoTest, EventSourcedAndUnregisteredAreRefused) {
  const std::string es =
      "orm: Saga ist event-sourced — orm.New/orm.Load/Append statt CRUD-Repository verwenden";
  // An event-sourced model still gets a repository object; the refusal comes from the single
  // operations, not from creating it.
  auto stories = Repo<Saga>(db());
  Saga s;
  // The kind is refused before the tenant is looked at.
  EXPECT_EQ(stories.Insert(bg(), s).error().text(), es);
  EXPECT_EQ(stories.Update(bg(), s).error().text(), es);
  EXPECT_EQ(stories.Delete(bg(), NewID()).error().text(), es);
  EXPECT_EQ(stories.Get(bg(), NewID()).error().text(), es);
  EXPECT_EQ(stories.GetForUpdate(bg(), NewID()).error().text(), es);
  // Its read table is still queried through the repository.
  auto n = stories.Query(inA()).Count();
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 0);

  // An unregistered type is named with its namespace, unlike the registered models, whose messages
  // use the bare name.
  const std::string unreg = "orm: Model orm.Stray ist nicht registriert";
  Stray u;
  EXPECT_EQ(Repo<Stray>(db()).Insert(inA(), u).error().text(), unreg);
  EXPECT_EQ(Repo<Stray>(db()).Get(inA(), NewID()).error().text(), unreg);
  EXPECT_EQ(Query<Stray>(db(), inA()).All().error().text(), unreg);
}

TEST_P(RepoTest, UpdateWithOptimisticVersion) {
  Paper base = stored(inA());
  // Both copies hold version 0. Updating first raises the row to 1, so the later update of stale,
  // still expecting 0, matches no row.
  Paper first = base, stale = base;
  const Time later = Time::fromUnix(1800000000);
  const Time before = clock_.now();
  clock_.set(later);
  first.Title = "Neu";
  first.CreatedAt = Time::fromUnix(1500000000);  // written as the record holds it
  first.Code = "changed";                        // immutable: not written
  ASSERT_TRUE(Repo<Paper>(db()).Update(inA(), first));
  clock_.set(before);
  EXPECT_EQ(first.Version, 1);
  EXPECT_EQ(first.UpdatedAt, later);
  auto got = Repo<Paper>(db()).Get(inA(), base.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Title, "Neu");
  EXPECT_EQ(got->Version, 1);
  EXPECT_EQ(got->CreatedAt, Time::fromUnix(1500000000));
  EXPECT_EQ(got->Code, "c1");
  EXPECT_EQ(got->Secret, "geheim");

  stale.Title = "Veraltet";
  auto st = Repo<Paper>(db()).Update(inA(), stale);
  ASSERT_FALSE(st);
  // The row exists for this tenant but with another version, which is reported as a conflict and
  // not as a missing record.
  EXPECT_TRUE(is(st.error(), ErrVersionConflict));
  EXPECT_EQ(st.error().text(), "orm: Versionskonflikt (optimistisches Locking)");
  EXPECT_EQ(stale.Version, 0);  // restored
  EXPECT_EQ(Repo<Paper>(db()).Get(inA(), base.ID)->Title, "Neu");

  // Not there, or another tenant's: no conflict, and the version stays raised.
  for (const Context& ctx : {inA(), inB()}) {
    Paper gone = *got;
    // The SingleTenant round asks for an ID stored nowhere. The other round keeps the real ID and
    // is stopped by the tenant alone.
    if (ctx.tenant() == SingleTenant) gone.ID = NewID();
    auto miss = Repo<Paper>(db()).Update(ctx, gone);
    ASSERT_FALSE(miss);
    EXPECT_TRUE(is(miss.error(), ErrNoRecord));
    // got was read at version 1 and the attempt raised it to 2. Only a version conflict puts the
    // old number back.
    EXPECT_EQ(gone.Version, 2);
  }

  // The zero ID runs nothing.
  CountingHandle h(db());
  Paper zero = paper();
  EXPECT_TRUE(is(Repo<Paper>(h).Update(inA(), zero).error(), ErrNoRecord));
  EXPECT_EQ(h.statements, 0);

  // Update checks enum and references, but not required fields.
  Paper bad = *got;
  bad.Kind = "x";
  EXPECT_TRUE(is(Repo<Paper>(db()).Update(inA(), bad).error(), ErrEnumValue));
  bad = *got;
  // A required reference is stricter than other required fields: clearing it is refused on update
  // too, as the empty Title below is not.
  bad.HolderID = ID{};
  EXPECT_TRUE(is(Repo<Paper>(db()).Update(inA(), bad).error(), ErrRequired));
  bad = *got;
  bad.Title = "";
  EXPECT_TRUE(Repo<Paper>(db()).Update(inA(), bad));
}

TEST_P(RepoTest, DeleteHonoursRestrictAndTenant) {
  Shelf shelf{.Name = "f"};
  ASSERT_TRUE(Repo<Shelf>(db()).Insert(inB(), shelf));
  Paper d = paper();
  d.ShelfID = shelf.ID;
  // This paper refers to both the holder and the shelf, so one record serves the restricting and
  // the clearing rule.
  ASSERT_TRUE(Repo<Paper>(db()).Insert(inB(), d));

  // Referrers of any tenant hold the row.
  auto st = Repo<Holder>(db()).Delete(bg(), holder.ID);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrStillReferenced));
  EXPECT_EQ(st.error().text(), "orm: Datensatz wird noch referenziert: Paper.HolderID");
  EXPECT_TRUE(Repo<Holder>(db()).Get(bg(), holder.ID));

  // Another tenant's row, a missing one and the zero ID are not found; nothing is deleted.
  for (const ID& id : {d.ID, NewID(), ID{}})
    EXPECT_TRUE(is(Repo<Paper>(db()).Delete(inA(), id).error(), ErrNoRecord));
  EXPECT_TRUE(Repo<Paper>(db()).Get(inB(), d.ID));

  // setnull references do not restrict: the foreign key clears them.
  ASSERT_TRUE(Repo<Shelf>(db()).Delete(inB(), shelf.ID));
  auto got = Repo<Paper>(db()).Get(inB(), d.ID);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ShelfID.has_value());

  ASSERT_TRUE(Repo<Paper>(db()).Delete(inB(), d.ID));
  // Works now because the only paper referring to the holder was deleted one step earlier;
  // swapping the two deletes brings the refusal back.
  ASSERT_TRUE(Repo<Holder>(db()).Delete(bg(), holder.ID));
  EXPECT_TRUE(is(Repo<Holder>(db()).Get(bg(), holder.ID).error(), ErrNoRecord));
}

TEST_P(RepoTest, GetForUpdateInTransaction) {
  Paper d = stored(inA());
  auto st = db().Tx(inA(), [&](Tx& tx) -> Status {
    // Built over tx, so the locking read and the update share one transaction and the lock still
    // holds when the row is written.
    auto repo = Repo<Paper>(tx);
    auto got = repo.GetForUpdate(inA(), d.ID);
    if (!got) return fail(got.error());
    got->Title = "gesperrt";
    return repo.Update(inA(), *got);
  });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(Repo<Paper>(db()).Get(inA(), d.ID)->Title, "gesperrt");
  EXPECT_TRUE(is(Repo<Paper>(db()).GetForUpdate(inB(), d.ID).error(), ErrNoRecord));
}

// A repository kept past its transaction's callback refuses, also inside a later transaction of
// the same thread, whose work it must not join.
TEST_P(RepoTest, ARepositoryKeptPastItsTransactionAnswersTxDone) {
  // An optional lets the repository be created inside the callback and outlive it. It shares
  // ownership of the transaction's handle, so later calls get an error instead of touching a
  // destroyed object.
  std::optional<Repository<Holder>> kept;
  ASSERT_TRUE(db().Tx(bg(), [&](Tx& tx) -> Status {
    kept.emplace(Repo<Holder>(tx));
    return {};
  }));
  Holder late{.Name = "spät"};
  auto st = kept->Insert(bg(), late);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrTxDone)) << st.error().text();
  EXPECT_TRUE(is(kept->Get(bg(), holder.ID).error(), ErrTxDone));

  ASSERT_TRUE(db().Tx(bg(), [&](Tx& tx) -> Status {
    Holder inner{.Name = "innen"};
    if (auto s = Repo<Holder>(tx).Insert(bg(), inner); !s) return s;
    Holder stray{.Name = "fremd"};
    auto s = kept->Insert(bg(), stray);
    EXPECT_TRUE(!s && is(s.error(), ErrTxDone));
    // Returning success commits the later transaction, so "innen" is stored although the kept
    // repository was refused in the middle of it.
    return {};
  }));
  auto names = Repo<Holder>(db()).Query(bg()).OrderBy("Name", Dir::Asc).All();
  ASSERT_TRUE(names);
  // One holder comes from SetUp and one from the later transaction; neither record passed to the
  // kept repository was stored.
  ASSERT_EQ(names->size(), 2u);
  EXPECT_EQ((*names)[0].Name, "Ada");
  EXPECT_EQ((*names)[1].Name, "innen");
}

TEST_P(RepoTest, UpsertInsertsThenUpdatesOwnRowsOnly) {
  auto repo = Repo<Paper>(db());
  Paper d = paper();
  ASSERT_TRUE(repo.Upsert(inA(), d));
  d.Title = "zweimal";
  // The first call wrote the generated ID into d, so this one meets the existing row and takes the
  // update path.
  ASSERT_TRUE(repo.Upsert(inA(), d));
  EXPECT_EQ(repo.Get(inA(), d.ID)->Title, "zweimal");

  // The copy keeps the ID of tenant A's row, so the upsert under tenant B collides with it and
  // must not take it over.
  Paper theirs = d;
  theirs.Title = "übernommen";
  auto st = repo.Upsert(inB(), theirs);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrNoRecord));
  EXPECT_EQ(repo.Get(inA(), d.ID)->Title, "zweimal");
}

TEST_P(RepoTest, UpsertWithoutUpdatableFieldsRefusesAnotherTenantsID) {
  auto stamps = Repo<Stamp>(db());
  Stamp s{.Code = "a"};
  ASSERT_TRUE(stamps.Upsert(inA(), s));
  // Repeating an upsert on an own row succeeds even though there is no column to change, so
  // "nothing updated" alone must not count as a refusal.
  auto again = stamps.Upsert(inA(), s);
  EXPECT_TRUE(again) << again.error().text();
  Stamp theirs{.ID = s.ID, .Code = "b"};
  auto st = stamps.Upsert(inB(), theirs);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrNoRecord)) << st.error().text();
  EXPECT_EQ(stamps.Get(inA(), s.ID)->Code, "a");
  EXPECT_TRUE(is(stamps.Get(inB(), s.ID).error(), ErrNoRecord));
}

TEST_P(RepoTest, InsertManyStoresAllOrNone) {
  auto repo = Repo<Paper>(db());
  auto papers = [&](std::string title, int n) {
    std::vector<Paper> out(static_cast<size_t>(n), paper());
    for (auto& p : out) p.Title = title;
    return out;
  };
  auto countTitled = [&](const std::string& title) {
    auto n = repo.Query(inA()).Where(Eq("Title", title)).Count();
    EXPECT_TRUE(n) << n.error().text();
    // Returning -1 on a failed query keeps the caller's comparison from passing by accident, also
    // where 0 is expected.
    return n ? *n : -1;
  };
  // With five records these sizes give single-row statements, a split of 2, 2 and 1, an exact fit,
  // and a limit larger than the batch.
  for (int chunk : {1, 2, 5, 100}) {
    SCOPED_TRACE(chunk);
    const std::string title = "chunk " + std::to_string(chunk);
    auto batch = papers(title, 5);
    auto st = repo.InsertMany(inA(), batch, {Chunk(chunk)});
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(countTitled(title), 5);
    for (const auto& p : batch) {
      EXPECT_FALSE(p.ID.IsZero());
      EXPECT_FALSE(p.CreatedAt.isZero());
      EXPECT_EQ(p.Source, "manual");
      auto got = repo.Get(inA(), p.ID);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->Secret, "geheim");
    }
  }

  // Its ID is already in use, so a batch record given the same one breaks the primary key.
  Paper taken = stored(inA());
  struct Case {
    std::string name;
    std::function<void(std::vector<Paper>&)> spoil;
    Context ctx;
    std::vector<BatchOption> opts;
    // Judges the returned error by sentinel, by database origin or by text, since the cases have
    // no common error kind.
    std::function<bool(const Error&)> want;
  } cases[] = {
      {"a record fails its checks",
       [](auto& b) { b[3].Pages = 0; },
       inA(),
       {Chunk(2)},
       [](const Error& e) { return is(e, ErrRequired); }},
      {"the database refuses the last chunk",
       [&](auto& b) { b[4].ID = taken.ID; },
       inA(),
       {Chunk(2)},
       [](const Error& e) { return dbErrorInfo(e) != nullptr; }},
      {"no tenant", [](auto&) {}, bg(), {}, [](const Error& e) { return is(e, ErrNoTenant); }},
      {"chunk below one",
       [](auto&) {},
       inA(),
       {Chunk(0)},
       [](const Error& e) {
         return e.text() == "orm: InsertMany: Chunk muss mindestens 1 sein, nicht 0";
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the title, so the count afterwards sees only this batch. In the
    // taken-ID case the first two chunks hold records 0 to 3 and must be rolled back when record 4
    // fails.
    auto batch = papers(c.name, 5);
    c.spoil(batch);
    auto st = repo.InsertMany(c.ctx, batch, c.opts);
    ASSERT_FALSE(st);
    EXPECT_TRUE(c.want(st.error())) << st.error().text();
    EXPECT_EQ(countTitled(c.name), 0);
  }

  // Inside a transaction the batch is part of it.
  auto batch = papers("in tx", 3);
  auto st = db().Tx(inA(), [&](Tx& tx) -> Status {
    if (auto s = Repo<Paper>(tx).InsertMany(inA(), batch); !s) return s;
    // The batch itself succeeded; failing the callback afterwards must undo it, which shows
    // InsertMany did not commit on its own.
    return failf("abort");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(countTitled("in tx"), 0);
  std::vector<Paper> none;
  // An empty batch is a success, not an error.
  EXPECT_TRUE(repo.InsertMany(inA(), none));
}

TEST_P(RepoTest, SetGeoMovesOwnRowsToDeclaredRegions) {
  auto repo = Repo<Paper>(db());
  Paper d = stored(inA());
  // Reads the geo column directly, since Paper has no field for it.
  auto geoOf = [&](const ID& id) {
    auto row = db().q().queryRow(bg(), "SELECT geo FROM paper WHERE id = ?", {id.String()});
    EXPECT_TRUE(row) << row.error().text();
    return row ? std::get<std::string>((*row)[0]) : std::string();
  };
  // Before any regions are configured, "local" is accepted and "eu" is not.
  EXPECT_TRUE(repo.SetGeo(inA(), d.ID, "local"));
  auto st = repo.SetGeo(inA(), d.ID, "eu");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "orm: Region unbekannt oder nicht aktiv: \"eu\"");
  EXPECT_TRUE(is(st.error(), ErrUnknownRegion));

  // Changes the live topology, so the next calls see it at once. The third region is declared but
  // inactive and is refused just like an unknown one.
  db().topology().regions = {{"eu", true}, {"us", true}, {"ap", false}};
  ASSERT_TRUE(repo.SetGeo(inA(), d.ID, "us"));
  EXPECT_EQ(geoOf(d.ID), "us");
  EXPECT_TRUE(is(repo.SetGeo(inA(), d.ID, "ap").error(), ErrUnknownRegion));
  // "eu" is active here, so these refusals come from the row or the tenant, not the region. A move
  // that slipped through would show up as "eu" in the final check.
  EXPECT_TRUE(is(repo.SetGeo(inB(), d.ID, "eu").error(), ErrNoRecord));
  EXPECT_TRUE(is(repo.SetGeo(inA(), NewID(), "eu").error(), ErrNoRecord));
  EXPECT_TRUE(is(repo.SetGeo(bg(), d.ID, "eu").error(), ErrNoTenant));
  EXPECT_EQ(geoOf(d.ID), "us");
}

// TEST_P bodies run only once their suite is instantiated with parameters; without this line none
// of the tests above would execute.
ORM_STORAGE_TESTS(RepoTest);

}  // namespace
}  // namespace orm
