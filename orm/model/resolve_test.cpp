/*
 * Checks reference wiring, generated SQL, dependency order and checksums on small fixture models,
 * mostly by comparing complete strings. Each test fills a Registry of its own, and those that look
 * at statements or sort models call resolve first, while the checksum and select list tests work
 * on unresolved registries. UpsertTest goes further and runs the generated upsert against a
 * database through the parameterised storage fixture. Since tables, columns and error texts are
 * derived from the struct and member names, renaming a fixture breaks the expected strings.
 */
#include "orm/model/resolve.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "orm/sql/db.h"
#include "orm/sql/storage_testing.h"

namespace orm {
namespace {

// Models shaped like the service's: tenant-free CRUD models with a reference and a version
// field, a tenant-bound one, an event-sourced one and a model referencing it.
struct User {
  orm::ID ID;
  Time CreatedAt;
  std::string Username;
  std::optional<Time> LastLoginAt;
  std::vector<std::string> Roles;
  ORM_FIELDS(User, ORM_F(ID, "pk"), ORM_F(CreatedAt, "autocreate"),
             ORM_F(Username, "unique,required"), ORM_M(LastLoginAt), ORM_F(Roles, "json"))
};

// Covers a plain reference without ondelete, whose default shows up as od=0 in the checksum line,
// and a version field, which adds a condition to UPDATE.
struct APIKey {
  orm::ID ID;
  std::string Name;
  orm::ID UserID;
  std::string Scope;
  int64_t Version = 0;
  ORM_FIELDS(APIKey, ORM_F(ID, "pk"), ORM_F(Name, "required"), ORM_F(UserID, "ref=User"),
             ORM_F(Scope, "enum=read|readwrite,default=readwrite"), ORM_F(Version, "version"))
};

// Registered without TenantFree, which makes it tenant-bound, so its statements carry tenant_id
// although no such member is declared.
struct Nonce {
  orm::ID ID;
  std::string Value;
  Time UsedAt;
  Time ExpiresAt;
  ORM_FIELDS(Nonce, ORM_F(ID, "pk"), ORM_F(Value, "unique,required"), ORM_F(UsedAt, "autocreate"),
             ORM_F(ExpiresAt, "required"))
};

struct Received {
  int64_t Score = 0;
  ORM_FIELDS(Received, ORM_M(Score))
};
struct Released {
  std::string By;
  ORM_FIELDS(Released, ORM_M(By))
};

// Declares no pk, which is an error for a CRUD model such as NoKey but accepted for an
// event-sourced one. References to it use the column "id".
struct Submission : Aggregate {
  std::string Status;
  int64_t Score = 0;
  orm::Status Apply(const Event&) { return {}; }
  ORM_FIELDS(Submission, ORM_F(Status, "enum=new|released"), ORM_M(Score))
};

// SubmissionID has to be optional, because ondelete=setnull is refused on a field that cannot be
// null. With Text immutable, it is the one column left for UPDATE.
struct Note {
  orm::ID ID;
  std::optional<orm::ID> SubmissionID;
  std::string Text;
  ORM_FIELDS(Note, ORM_F(ID, "pk"), ORM_F(SubmissionID, "ref=Submission,ondelete=setnull"),
             ORM_F(Text, "immutable"))
};

// The pinned checksum covers these five declarations including their options, so editing a fixture
// or an option here can change that hash. Index takes the member name "Text", not the column name.
void registerService(Registry& reg) {
  registerModel<User>(reg, ModelKind::CRUD, {TenantFree()});
  registerModel<APIKey>(reg, ModelKind::CRUD, {TenantFree()});
  registerModel<Nonce>(reg, ModelKind::CRUD);
  registerModel<Submission>(
      reg, ModelKind::EventSourced,
      {Events({E<Received>("submission.received"), E<Released>("submission.released")})});
  registerModel<Note>(reg, ModelKind::CRUD, {Index({"Text"})});
}

// The name must be registered, because the result of find is dereferenced directly.
const Model& model(const Registry& reg, std::string_view name) {
  return *reg.byName.find(name)->second;
}

TEST(BuildSQL, CrudModelWithReferenceAndVersion) {
  Registry reg;
  registerService(reg);
  ASSERT_TRUE(resolve(reg));
  const Model& k = model(reg, "APIKey");
  const std::string sl = R"("id", "name", "user_id", "scope", "version")";
  EXPECT_EQ(k.sqlc.selectList, sl);
  EXPECT_EQ(k.sqlc.insert,
            R"(INSERT INTO "api_key" ("id", "name", "user_id", "scope", "version", "geo") )"
            "VALUES (?, ?, ?, ?, ?, ?)");
  EXPECT_EQ(k.sqlc.getByPK, R"(SELECT )" + sl + R"( FROM "api_key" WHERE "id" = ?)");
  // Six values are bound: four for SET, then the id, then the expected version. The primary key is
  // missing from SET, and "version" stands on both sides of WHERE.
  EXPECT_EQ(k.sqlc.update,
            R"(UPDATE "api_key" SET "name" = ?, "user_id" = ?, "scope" = ?, "version" = ? )"
            R"(WHERE "id" = ? AND "version" = ?)");
  EXPECT_EQ(k.sqlc.upsert, k.sqlc.insert +
                               R"( ON CONFLICT ("id") DO UPDATE SET "name" = excluded."name", )"
                               R"("user_id" = excluded."user_id", "scope" = excluded."scope", )"
                               R"("version" = excluded."version")");
  EXPECT_EQ(k.sqlc.deleteByPK, R"(DELETE FROM "api_key" WHERE "id" = ?)");
  // Five declared fields minus the primary key; the version field counts as updatable.
  ASSERT_EQ(k.updateFields.size(), 4u);
  EXPECT_EQ(k.updateFields.front()->name, "Name");

  const Field& ref = *k.fieldByName("UserID");
  // Compares addresses, so the reference must lead to the registered model itself and not to an
  // equal copy. The back reference below is checked the same way.
  EXPECT_EQ(ref.ref, &model(reg, "User"));
  EXPECT_EQ(ref.refSQL, R"(SELECT 1 FROM "user" WHERE "id" = ?)");
  EXPECT_EQ(ref.restrictSQL, R"(SELECT 1 FROM "api_key" WHERE "user_id" = ? LIMIT 1)");
  const auto& by = model(reg, "User").referencedBy;
  ASSERT_EQ(by.size(), 1u);
  EXPECT_EQ(by[0].model, &k);
  EXPECT_EQ(by[0].field, &ref);
}

TEST(BuildSQL, TenantBoundModel) {
  Registry reg;
  registerService(reg);
  ASSERT_TRUE(resolve(reg));
  const Model& n = model(reg, "Nonce");
  const std::string sl = R"("id", "value", "used_at", "expires_at")";
  // tenant_id and geo follow the declared columns on insert but do not appear in the select list.
  EXPECT_EQ(n.sqlc.insert, R"(INSERT INTO "nonce" ("id", "value", "used_at", "expires_at", )"
                           R"("tenant_id", "geo") VALUES (?, ?, ?, ?, ?, ?))");
  // tenant_id is unquoted here because tenantCond adds it as literal text, whereas the insert
  // column list is quoted as a whole.
  EXPECT_EQ(n.sqlc.getByPK, "SELECT " + sl + R"( FROM "nonce" WHERE "id" = ? AND tenant_id = ?)");
  EXPECT_EQ(n.sqlc.update, R"(UPDATE "nonce" SET "value" = ?, "used_at" = ?, "expires_at" = ? )"
                           R"(WHERE "id" = ? AND tenant_id = ?)");
  // The conflict update only touches a row of the writing tenant.
  EXPECT_EQ(n.sqlc.upsert, n.sqlc.insert +
                               R"( ON CONFLICT ("id") DO UPDATE SET "value" = excluded."value", )"
                               R"("used_at" = excluded."used_at", )"
                               R"("expires_at" = excluded."expires_at" )"
                               R"(WHERE "nonce".tenant_id = excluded.tenant_id)");
  EXPECT_EQ(n.sqlc.deleteByPK, R"(DELETE FROM "nonce" WHERE "id" = ? AND tenant_id = ?)");
}

TEST(BuildSQL, EventSourcedModelAndReferenceToIt) {
  Registry reg;
  registerService(reg);
  ASSERT_TRUE(resolve(reg));
  const Model& s = model(reg, "Submission");
  // The two columns that are not declared as members come last, after the declared ones in their
  // order.
  EXPECT_EQ(s.sqlc.selectList, R"("status", "score", "id", "aggregate_seq")");
  EXPECT_EQ(selectList(s), s.sqlc.selectList);
  // buildSQL returns early for event-sourced models, so the CRUD statements stay empty and the
  // event statements are found under es.
  EXPECT_TRUE(s.sqlc.insert.empty());
  EXPECT_TRUE(s.updateFields.empty());
  ASSERT_TRUE(s.es);
  // The line breaks and tabs belong to the expected text, so reformatting the query in the code
  // makes this comparison fail.
  EXPECT_EQ(s.es->sqlTopAndSeq,
            "SELECT a.cur, a.geo,\n\t\tCOALESCE((SELECT MAX(e.seq) FROM \"submission_events\" e "
            "WHERE e.geo = a.geo), 0)\n\t\tFROM (SELECT aggregate_seq AS cur, geo FROM "
            "\"submission_events\" WHERE aggregate_id = ?\n\t\t      ORDER BY aggregate_seq DESC "
            "LIMIT 1) a");
  EXPECT_EQ(s.es->sqlGeoSeq,
            R"(SELECT COALESCE(MAX(seq), 0) FROM "submission_events" WHERE geo = ?)");
  EXPECT_EQ(s.es->sqlInsert,
            R"(INSERT INTO "submission_events" ("aggregate_id", "aggregate_seq", "geo", "seq", )"
            R"("event_id", "occurred_at", "type_id", "data", "tenant_id") )"
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");

  const Model& note = model(reg, "Note");
  // The tenant condition depends on the target: Submission is tenant-bound, so the lookup binds a
  // tenant after the id.
  EXPECT_EQ(note.fieldByName("SubmissionID")->refSQL,
            R"(SELECT 1 FROM "submission" WHERE "id" = ? AND tenant_id = ?)");
  // Only the primary key and immutable fields are left out; SubmissionID stays writable.
  EXPECT_EQ(note.sqlc.update,
            R"(UPDATE "note" SET "submission_id" = ? WHERE "id" = ? AND tenant_id = ?)");
}

struct Frozen {
  orm::ID ID;
  std::string Code;
  ORM_FIELDS(Frozen, ORM_F(ID, "pk"), ORM_F(Code, "immutable"))
};

// One field of Frozen is the primary key and the other is immutable, so buildSQL skips both and no
// assignment is left. DO UPDATE SET needs at least one, hence the DO NOTHING form.
TEST(BuildSQL, ModelWithoutUpdatableFieldsUpsertsNothing) {
  Registry reg;
  registerModel<Frozen>(reg, ModelKind::CRUD, {TenantFree()});
  ASSERT_TRUE(resolve(reg));
  const Model& f = model(reg, "Frozen");
  EXPECT_EQ(f.sqlc.upsert, f.sqlc.insert + R"( ON CONFLICT ("id") DO NOTHING)");
  EXPECT_TRUE(f.updateFields.empty());
}

// Without a stored list, selectList derives it from the fields, so the result must equal what
// resolve would store.
TEST(SelectList, IsComputedBeforeResolve) {
  Registry reg;
  registerService(reg);
  EXPECT_EQ(selectList(model(reg, "Nonce")), R"("id", "value", "used_at", "expires_at")");
  EXPECT_EQ(selectList(model(reg, "Submission")), R"("status", "score", "id", "aggregate_seq")");
}

struct NoKey {
  std::string Name;
  ORM_FIELDS(NoKey, ORM_M(Name))
};
struct BadTag {
  orm::ID ID;
  std::string Name;
  ORM_FIELDS(BadTag, ORM_F(ID, "pk"), ORM_F(Name, "bogus"))
};

TEST(Resolve, ReportsRegistrationErrorsJoinedAndBuildsNothing) {
  Registry one;
  registerModel<NoKey>(one, ModelKind::CRUD);
  auto st = resolve(one);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "orm: NoKey: kein pk-Feld deklariert");
  // joinErrs builds a new Error even from a single one, so the text matches but the identity does
  // not.
  EXPECT_FALSE(st.error().sameAs(one.errs[0]));

  Registry three;
  registerModel<NoKey>(three, ModelKind::CRUD);
  registerModel<BadTag>(three, ModelKind::CRUD, {Unique({"Missing"})});
  // User has no mistake of its own. It is here to show that errors of other models also keep its
  // statements from being built.
  registerModel<User>(three, ModelKind::CRUD, {TenantFree()});
  // NoKey contributes one error and BadTag two, one for the unknown tag and one for the unknown
  // name in Unique.
  ASSERT_EQ(three.errs.size(), 3u);
  st = resolve(three);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "orm: NoKey: kein pk-Feld deklariert; orm: BadTag.Name: unbekanntes Tag \"bogus\"; "
            "orm: BadTag: Unique/Index nennt unbekanntes Feld \"Missing\"");
  EXPECT_TRUE(model(three, "User").sqlc.selectList.empty());
}

// A names a model that is not registered; B names one that exists but is tenant-bound, which a
// tenant-free model may not reference.
struct Ghostly {
  orm::ID ID;
  orm::ID A;
  orm::ID B;
  ORM_FIELDS(Ghostly, ORM_F(ID, "pk"), ORM_F(A, "ref=Ghost"), ORM_F(B, "ref=Nonce"))
};
// D has a valid target but is a plain ID, so setnull is refused. C fails earlier, at the lookup by
// name.
struct Haunted {
  orm::ID ID;
  orm::ID C;
  orm::ID D;
  ORM_FIELDS(Haunted, ORM_F(ID, "pk"), ORM_F(C, "ref=Phantom"),
             ORM_F(D, "ref=User,ondelete=setnull"))
};

// A refusal does not end the loop, so all four are reported, by registration order and then field
// order. APIKey's own reference is valid, yet its SQL stays empty because one refusal stops the
// building for all models.
TEST(Resolve, CollectsEveryReferenceRefusal) {
  Registry reg;
  registerService(reg);
  registerModel<Ghostly>(reg, ModelKind::CRUD, {TenantFree()});
  registerModel<Haunted>(reg, ModelKind::CRUD);
  auto st = resolve(reg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "orm: Ghostly.A: ref-Ziel \"Ghost\" ist nicht registriert; "
            "orm: Ghostly.B: TenantFree-Model darf nicht auf tenant-gebundenes Model \"Nonce\" "
            "verweisen; "
            "orm: Haunted.C: ref-Ziel \"Phantom\" ist nicht registriert; "
            "orm: Haunted.D: ondelete=setnull erfordert ein Pointer-Feld");
  EXPECT_TRUE(model(reg, "APIKey").sqlc.insert.empty());
}

struct Owner {
  orm::ID ID;
  ORM_FIELDS(Owner, ORM_F(ID, "pk"))
};
struct Item {
  orm::ID ID;
  orm::ID OwnerID;
  ORM_FIELDS(Item, ORM_F(ID, "pk"), ORM_F(OwnerID, "ref=Owner"))
};

// Item is registered before its target, which works because names are looked up only in resolve.
// Owner is tenant-free, so its lookup has no tenant condition even though Item is tenant-bound.
TEST(Resolve, TenantBoundMayReferenceTenantFree) {
  Registry reg;
  registerModel<Item>(reg, ModelKind::CRUD);
  registerModel<Owner>(reg, ModelKind::CRUD, {TenantFree()});
  ASSERT_TRUE(resolve(reg));
  EXPECT_EQ(model(reg, "Item").fieldByName("OwnerID")->refSQL,
            R"(SELECT 1 FROM "owner" WHERE "id" = ?)");
}

// CycleA and CycleB refer to each other. resolve accepts that, since it checks each reference by
// itself; the cycle only shows when sorting.
struct CycleA {
  orm::ID ID;
  std::optional<orm::ID> B;
  ORM_FIELDS(CycleA, ORM_F(ID, "pk"), ORM_F(B, "ref=CycleB"))
};
struct CycleB {
  orm::ID ID;
  std::optional<orm::ID> A;
  ORM_FIELDS(CycleB, ORM_F(ID, "pk"), ORM_F(A, "ref=CycleA"))
};
// Refers to itself, which sortedByDeps skips and does not treat as a cycle.
struct Tree {
  orm::ID ID;
  std::optional<orm::ID> Parent;
  ORM_FIELDS(Tree, ORM_F(ID, "pk"), ORM_F(Parent, "ref=Tree,ondelete=cascade"))
};

std::vector<std::string> names(const std::vector<Model*>& ms) {
  std::vector<std::string> out;
  for (auto* m : ms) out.push_back(m->name);
  return out;
}

// Note comes first and pulls Submission ahead of it, Tree ignores its self-reference, and APIKey
// pulls User ahead. Nonce follows, and User and Submission are already done when the loop reaches
// them.
TEST(SortedByDeps, PutsTargetsFirstAndKeepsRegistrationOrderOtherwise) {
  Registry reg;
  registerModel<Note>(reg, ModelKind::CRUD);
  registerModel<Tree>(reg, ModelKind::CRUD, {TenantFree()});
  registerModel<APIKey>(reg, ModelKind::CRUD, {TenantFree()});
  registerModel<Nonce>(reg, ModelKind::CRUD);
  registerModel<User>(reg, ModelKind::CRUD, {TenantFree()});
  registerModel<Submission>(reg, ModelKind::EventSourced, {Events({E<Received>("r")})});
  ASSERT_TRUE(resolve(reg));
  auto sorted = sortedByDeps(reg);
  ASSERT_TRUE(sorted) << sorted.error().text();
  EXPECT_EQ(names(*sorted),
            (std::vector<std::string>{"Submission", "Note", "Tree", "User", "APIKey", "Nonce"}));
}

TEST(SortedByDeps, FailsOnACycle) {
  Registry reg;
  registerModel<CycleA>(reg, ModelKind::CRUD);
  registerModel<CycleB>(reg, ModelKind::CRUD);
  ASSERT_TRUE(resolve(reg));
  auto sorted = sortedByDeps(reg);
  ASSERT_FALSE(sorted);
  // The walk goes from CycleA to CycleB and back to CycleA, which is still in progress and is
  // therefore the model named.
  EXPECT_EQ(sorted.error().text(), "orm: zyklische Referenzen um Model CycleA");
}

// Calls OpenSSL directly, so the expected hash is computed separately from the code under test.
// EVP_Digest sets n to 32 for SHA-256, which gives 64 hex digits.
std::string sha256Hex(std::string_view text) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

TEST(Checksum, HashesTheSortedDeclarationLines) {
  Registry reg;
  // Unique and Index groups enter the line under their member names, joined by "+", as in
  // "unique=Value+UsedAt".
  registerModel<Nonce>(reg, ModelKind::CRUD, {Unique({"Value", "UsedAt"}), Index({"ExpiresAt"})});
  registerModel<APIKey>(reg, ModelKind::CRUD, {TenantFree()});
  // The tail shared by fields that are neither key, reference nor enum. Tags such as required,
  // version and autocreate leave no trace in it.
  const std::string plain =
      ":pk=false:null=false:json=false:enum=:def=:ref=:od=0:dep=false:enc=false";
  const std::string apiKey =
      "APIKey|table=api_key|kind=0|tenantfree=true|geo=0"
      "|f:ID:id:orm.ID:pk=true:null=false:json=false:enum=:def=:ref=:od=0:dep=false:enc=false"
      "|f:Name:name:string" +
      plain +
      "|f:UserID:user_id:orm.ID:pk=false:null=false:json=false:enum=:def=:ref=User:od=0:dep=false:"
      "enc=false"
      "|f:Scope:scope:string:pk=false:null=false:json=false:enum=read|readwrite:def=readwrite:ref="
      ":od=0:dep=false:enc=false"
      "|f:Version:version:int64" +
      plain;
  const std::string nonce =
      "Nonce|table=nonce|kind=0|tenantfree=false|geo=0|unique=Value+UsedAt|index=ExpiresAt"
      "|f:ID:id:orm.ID:pk=true:null=false:json=false:enum=:def=:ref=:od=0:dep=false:enc=false"
      "|f:Value:value:string" +
      plain + "|f:UsedAt:used_at:time.Time" + plain + "|f:ExpiresAt:expires_at:time.Time" + plain;
  // Nonce was registered first, but "APIKey" sorts before "Nonce". The lines are joined by one
  // newline, with none at the end.
  EXPECT_EQ(checksum(reg), sha256Hex(apiKey + "\n" + nonce));
}

TEST(Checksum, IsPinnedForTheServiceShapedModels) {
  Registry reg;
  registerService(reg);
  // Stored in the schema state: a change here makes every existing database report changed
  // models.
  EXPECT_EQ(checksum(reg), "4f052108f66c2662f2ecd990b44874ee02ca1390035082da497025164b85b485");
}

// Only the order of the models is reversed; their options and fields stay the same, since the
// order of fields does enter the checksum.
TEST(Checksum, DoesNotDependOnRegistrationOrder) {
  Registry forward, backward;
  registerService(forward);
  registerModel<Note>(backward, ModelKind::CRUD, {Index({"Text"})});
  registerModel<Submission>(
      backward, ModelKind::EventSourced,
      {Events({E<Received>("submission.received"), E<Released>("submission.released")})});
  registerModel<Nonce>(backward, ModelKind::CRUD);
  registerModel<APIKey>(backward, ModelKind::CRUD, {TenantFree()});
  registerModel<User>(backward, ModelKind::CRUD, {TenantFree()});
  EXPECT_EQ(checksum(forward), checksum(backward));
}

TEST(Checksum, ChangesWithTheDeclarationsItCovers) {
  // Variants of User's declaration: member index 2 is Username ("unique,required").
  using Edit = void (*)(RecordInfo&);
  // changes tells whether the edit must alter the checksum. The false cases, such as unique,
  // required, index, immutable and autoupdate on a field, pin down what the line leaves out.
  struct Case {
    const char* what;
    Edit edit;
    bool changes;
  };
  const Case cases[] = {
      {"unchanged", [](RecordInfo&) {}, false},
      {"field added",
       [](RecordInfo& r) {
         // A copy of Username under a new name adds one more field section to the line.
         r.members.push_back(r.members[2]);
         r.members.back().name = "Email";
       },
       true},
      {"field renamed", [](RecordInfo& r) { r.members[2].name = "Login"; }, true},
      {"made nullable",
       [](RecordInfo& r) { r.members[2].ops = &detail::typeOps<std::optional<std::string>>(); },
       true},
      {"default", [](RecordInfo& r) { r.members[2].tag = "unique,default=x"; }, true},
      {"enum", [](RecordInfo& r) { r.members[2].tag = "unique,required,enum=a|b"; }, true},
      {"deprecated", [](RecordInfo& r) { r.members[2].tag = "unique,required,deprecated"; }, true},
      {"encrypted", [](RecordInfo& r) { r.members[2].tag = "required,encrypted"; }, true},
      {"json", [](RecordInfo& r) { r.members[2].tag = "unique,required,json"; }, true},
      {"not unique", [](RecordInfo& r) { r.members[2].tag = "required"; }, false},
      {"not required", [](RecordInfo& r) { r.members[2].tag = "unique"; }, false},
      {"index, immutable",
       [](RecordInfo& r) { r.members[2].tag = "unique,required,index,immutable"; }, false},
      {"autoupdate", [](RecordInfo& r) { r.members[1].tag = "autoupdate"; }, false},
  };
  // Registered through the template, while the cases pass a RecordInfo; the "unchanged" case shows
  // that both ways give the same checksum.
  const std::string base = [] {
    Registry reg;
    registerModel<User>(reg, ModelKind::CRUD, {TenantFree()});
    return checksum(reg);
  }();
  for (const auto& c : cases) {
    // A fresh copy for each case, so an edit does not carry over into the next one.
    RecordInfo info = User::ormRecord();
    c.edit(info);
    Registry reg;
    registerModel(reg, info, ModelKind::CRUD, {TenantFree()});
    // A rejected tag would make the comparison below meaningless, so the edited declaration must
    // register without errors.
    ASSERT_TRUE(reg.errs.empty()) << c.what << ": " << reg.errs[0].text();
    EXPECT_EQ(checksum(reg) != base, c.changes) << c.what;
  }
}

class UpsertTest : public testsupport::StorageTest {};
ORM_STORAGE_TESTS(UpsertTest);

TEST_P(UpsertTest, AnotherTenantsRowIsNotOverwritten) {
  Registry reg;
  registerModel<Nonce>(reg, ModelKind::CRUD);
  ASSERT_TRUE(resolve(reg));
  const Model& n = model(reg, "Nonce");
  // ON CONFLICT ("id") needs a unique constraint on that column, which PRIMARY KEY provides. The
  // names must match the insert list of Nonce.
  ASSERT_TRUE(db().q().exec(bg(),
                            R"(CREATE TABLE "nonce" ("id" TEXT PRIMARY KEY, "value" TEXT, )"
                            R"("used_at" TEXT, "expires_at" TEXT, "tenant_id" TEXT, "geo" TEXT))"));
  const std::string id = NewID().String();
  auto upsert = [&](const char* value, const char* tenant) {
    // The values follow the insert columns: id, value, used_at, expires_at, tenant_id, geo.
    // Reusing the same id makes each later call run into the conflict.
    auto r = db().q().exec(bg(), n.sqlc.upsert, {id, value, "t1", "t2", tenant, "local"});
    EXPECT_TRUE(r) << r.error().text();
    // A failed statement yields -1, which cannot be mistaken for the row counts 0 and 1 expected
    // below.
    return r.value_or(-1);
  };
  auto stored = [&] {
    auto row =
        db().q().queryRow(bg(), R"(SELECT "value", tenant_id FROM "nonce" WHERE "id" = ?)", {id});
    EXPECT_TRUE(row);
    return std::get<std::string>((*row)[0]) + "/" + std::get<std::string>((*row)[1]);
  };
  EXPECT_EQ(upsert("first", "A"), 1);
  // The row belongs to A, so the WHERE of the conflict update is false for B. That is no error:
  // the statement succeeds and affects no row.
  EXPECT_EQ(upsert("stolen", "B"), 0);
  EXPECT_EQ(stored(), "first/A");
  // The same tenant passes that condition, so its conflict does update the row.
  EXPECT_EQ(upsert("second", "A"), 1);
  EXPECT_EQ(stored(), "second/A");
}

}  // namespace
}  // namespace orm
