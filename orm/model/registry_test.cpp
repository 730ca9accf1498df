/*
 * Checks the naming rule, the tag parser and registration against small fixture records. Parser
 * tests call parseField directly and compare flags or exact error text, while registration tests
 * fill a fresh Registry and read its errs, lookups and generated SQL. Because errors are compared
 * word for word and in order, changing a message or the sequence of checks in the code under test
 * shows up here.
 */
#include "orm/model/registry.h"

#include <gtest/gtest.h>

namespace orm {
namespace {

TEST(SnakeCase, Names) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"FormID", "form_id"},
               {"IPHash", "ip_hash"},
               {"APIKey", "api_key"},
               {"TLSMode", "tls_mode"},
               {"OrmTenantID", "orm_tenant_id"},
               {"LastUsedAt", "last_used_at"},
               {"OutboundMail", "outbound_mail"},
               {"ID", "id"},
               {"Sha256Hash", "sha256_hash"},
               {"ÄrgerÜber", "ärger_über"}};
  for (const auto& c : cases) EXPECT_EQ(snakeCase(c.in), c.out) << c.in;
}

// Returns a reference because the Refusals table stores its address.
const TypeOps& text() { return detail::typeOps<std::string>(); }

TEST(ParseField, Keys) {
  auto f = parseField("unique,required", "SiteKey", text(), {0});
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->unique && f->required);
  // Keys absent from the tag must leave their flags off.
  EXPECT_FALSE(f->pk || f->indexed || f->immutable || f->json || f->hasDefault);
  EXPECT_EQ(f->column, "site_key");

  f = parseField("pk", "ID", detail::typeOps<ID>(), {0});
  ASSERT_TRUE(f);
  // immutable is not in the tag; pk sets it.
  EXPECT_TRUE(f->pk && f->immutable);

  // The pipe separates enum values while the comma ends the whole item, so default is read as its
  // own key.
  f = parseField("enum=read|readwrite,default=readwrite", "Scope", text(), {0});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->enumVals, (std::vector<std::string>{"read", "readwrite"}));
  EXPECT_EQ(f->defaultVal, "readwrite");

  // The value starts with a pipe, so it is not empty and passes the check that refuses "enum=";
  // the part before the pipe becomes an allowed empty string.
  f = parseField("enum=|off|allow|deny,default=off", "CountryMode", text(), {0});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->enumVals, (std::vector<std::string>{"", "off", "allow", "deny"}));

  f = parseField("default=", "Note", text(), {0});
  ASSERT_TRUE(f);
  // The flag is what separates an empty default from no default, since defaultVal is empty in both
  // cases.
  EXPECT_TRUE(f->hasDefault);
  EXPECT_EQ(f->defaultVal, "");

  // Blanks around keys are trimmed. The type is Time because autocreate is refused on other types.
  f = parseField(" index , immutable,autocreate,deprecated,json", "X", detail::typeOps<Time>(),
                 {0});
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_TRUE(f->indexed && f->immutable && f->autoCreate && f->deprecated && f->json);

  // An optional ID passes the ref rule and makes the column nullable.
  f = parseField("ref=User,ondelete=setnull", "OwnerID", detail::typeOps<std::optional<ID>>(), {0});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->refModel, "User");
  EXPECT_EQ(f->refOn, OnDelete::SetNull);
  EXPECT_TRUE(f->nullable);

  // Repeating a key is allowed: the later ondelete replaces the earlier one, and a repeated flag
  // changes nothing.
  f = parseField("ondelete=cascade,ondelete=restrict,version,version", "V",
                 detail::typeOps<int64_t>(), {0});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->refOn, OnDelete::Restrict);
  EXPECT_TRUE(f->version);

  // A list that may be nil is not a nullable column.
  f = parseField("json", "Tags", detail::typeOps<std::optional<std::vector<std::string>>>(), {0});
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->nullable);
  // The text is that of the list itself, without the leading star that an optional double shows in
  // Refusals.
  EXPECT_EQ(f->declType->typeText, "[]string");

  f = parseField("required=yes", "X", text(), {0});  // a value on a flag is ignored
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->required);
}

// Each tag must fail with exactly this text. Items are read from left to right, so "bogus,default"
// reports the unknown key before reaching the default without a value.
TEST(ParseField, Refusals) {
  struct Case {
    std::string tag;
    const TypeOps* type;
    std::string err;
  } cases[] = {
      {"ref", &text(), "ref ohne Ziel-Model"},
      {"ref=", &text(), "ref ohne Ziel-Model"},
      {"ondelete", &text(), "unbekanntes ondelete \"\""},
      {"ondelete=drop", &text(), "unbekanntes ondelete \"drop\""},
      {"enum", &text(), "enum ohne Wertemenge"},
      {"enum=", &text(), "enum ohne Wertemenge"},
      {"default", &text(), "default ohne Wert"},
      {"unique,", &text(), "unbekanntes Tag \"\""},
      {"unique,,index", &text(), "unbekanntes Tag \"\""},
      {"Unique", &text(), "unbekanntes Tag \"Unique\""},
      {"bogus,default", &text(), "unbekanntes Tag \"bogus\""},
      {"required,default=x", &text(), "required und default sind nicht kombinierbar"},
      {"enum=a|b", &detail::typeOps<int64_t>(), "enum nur auf String-Feldern"},
      {"version", &detail::typeOps<std::optional<int64_t>>(), "version-Feld muss ein Integer sein"},
      {"version", &detail::typeOps<int16_t>(), "version-Feld muss ein Integer sein"},
      {"version", &detail::typeOps<uint64_t>(), "version-Feld muss ein Integer sein"},
      {"autocreate", &detail::typeOps<std::optional<Time>>(),
       "autocreate/autoupdate nur auf time.Time-Feldern erlaubt"},
      {"autoupdate", &text(), "autocreate/autoupdate nur auf time.Time-Feldern erlaubt"},
      {"ref=User", &text(), "ref-Feld muss orm.ID oder *orm.ID sein"},
      {"encrypted,unique", &text(),
       "encrypted ist nicht kombinierbar mit pk/index/unique/json/version/default/enum/ref "
       "(Ciphertext ist nicht vergleichbar)"},
      {"encrypted", &detail::typeOps<int64_t>(),
       "encrypted nur auf String- oder []byte-Feldern erlaubt"},
      // Numbers and booleans become the database's literals, so their defaults must parse.
      {"default=yes", &detail::typeOps<bool>(), "default \"yes\" passt nicht zu bool"},
      {"default=1.5", &detail::typeOps<int64_t>(), "default \"1.5\" passt nicht zu int64"},
      {"default=-1", &detail::typeOps<uint32_t>(), "default \"-1\" passt nicht zu uint32"},
      {"default=inf", &detail::typeOps<double>(), "default \"inf\" passt nicht zu float64"},
      {"default=x;DROP", &detail::typeOps<std::optional<double>>(),
       "default \"x;DROP\" passt nicht zu *float64"},
      // The first failing rule wins.
      {"required,default=x,enum=a", &detail::typeOps<int64_t>(),
       "required und default sind nicht kombinierbar"},
  };
  for (const auto& c : cases) {
    auto f = parseField(c.tag, "X", *c.type, {0});
    // Stops the test if a tag is accepted, because the next line reads the error.
    ASSERT_FALSE(f) << c.tag;
    EXPECT_EQ(f.error().text(), c.err) << c.tag;
  }
  // These are near neighbours of the refused tags and show where each rule ends: encrypted may be
  // combined with required, though not with unique.
  EXPECT_TRUE(parseField("encrypted,required", "X", text(), {0}));
  EXPECT_TRUE(parseField("encrypted", "X", detail::typeOps<Bytes>(), {0}));
  // int32 may hold a version, whereas int16 and uint64 are refused above.
  EXPECT_TRUE(parseField("version", "X", detail::typeOps<int32_t>(), {0}));
  EXPECT_TRUE(parseField("default=true", "X", detail::typeOps<bool>(), {0}));
  EXPECT_TRUE(parseField("default=-2.5e3", "X", detail::typeOps<double>(), {0}));
  // A json field skips the number check, so its default may be any text.
  EXPECT_TRUE(parseField("json,default=[true]", "X", detail::typeOps<std::vector<bool>>(), {0}));
  EXPECT_TRUE(parseField("ref=User", "X", detail::typeOps<ID>(), {0}));
}

struct User {
  // The type is qualified because a member called ID hides the short type name inside the struct.
  orm::ID ID;
  std::string Name;
  std::string internal;
  ORM_FIELDS(User, ORM_F(ID, "pk"), ORM_F(Name, "unique,required"), ORM_F(internal, "-"))
};
// Holds two independent mistakes, a second pk and an unknown key, to show that registration
// carries on after the first.
struct TwoKeys {
  orm::ID A;
  orm::ID B;
  std::string Bad;
  ORM_FIELDS(TwoKeys, ORM_F(A, "pk"), ORM_F(B, "pk"), ORM_F(Bad, "nonsense"))
};
struct NoKey {
  std::string Name;
  ORM_FIELDS(NoKey, ORM_M(Name))
};
// parseField accepts pk on a string; it is registerModel that demands orm.ID.
struct TextKey {
  std::string Key;
  ORM_FIELDS(TextKey, ORM_F(Key, "pk"))
};

struct Created {
  std::string Who;
  ORM_FIELDS(Created, ORM_M(Who))
};
// Has the same shape as Created but is a distinct type, which matters because payloads are told
// apart by type.
struct Renamed {
  std::string Who;
  ORM_FIELDS(Renamed, ORM_M(Who))
};
struct Story : Aggregate {
  std::string Title;
  Status Apply(const Event&) { return {}; }
  ORM_FIELDS(Story, ORM_M(Title))
};
// Lacks Apply and also has a pk. The Apply check runs first, so only that error is expected.
struct BadStory : Aggregate {
  orm::ID ID;
  std::string Title;
  ORM_FIELDS(BadStory, ORM_F(ID, "pk"), ORM_M(Title))
};
// The member's column becomes aggregate_seq, one of the names reserved for the read model.
struct Collide : Aggregate {
  std::string AggregateSeq;
  Status Apply(const Event&) { return {}; }
  ORM_FIELDS(Collide, ORM_M(AggregateSeq))
};

// Has Apply, so it gets as far as the pk check. The key is not called ID, which keeps the column
// collision out of the picture.
struct KeyedStory : Aggregate {
  orm::ID Owner;
  Status Apply(const Event&) { return {}; }
  ORM_FIELDS(KeyedStory, ORM_F(Owner, "pk"))
};

TEST(Register, CrudModel) {
  Registry reg;
  // Groups use member names, so it is "ID" here and not the column "id".
  registerModel<User>(reg, ModelKind::CRUD, {Unique({"Name"}), Index({"Name", "ID"})});
  ASSERT_TRUE(reg.errs.empty());
  const Model* m = reg.find(typeid(User));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->table, "user");
  ASSERT_EQ(m->fields.size(), 2u);  // the "-" member is skipped
  // Compares addresses: pk must point at the stored field, not at a copy.
  EXPECT_EQ(m->pk, &m->fields[0]);
  EXPECT_EQ(m->pkColumn(), "id");
  EXPECT_TRUE(m->tenanted());
  EXPECT_EQ(reg.byName.at("User"), m);
}

// Within one model, member errors come first in declaration order, then the key check, then
// unknown names in Unique and Index. Models follow in the order of registration.
TEST(Register, ErrorsCollectedInOrder) {
  Registry reg;
  // "A" is a real member and passes silently; only "Nope" and "Gone" are reported.
  registerModel<TwoKeys>(reg, ModelKind::CRUD, {Unique({"Nope", "A"}), Index({"Gone"})});
  registerModel<NoKey>(reg, ModelKind::CRUD);
  registerModel<TextKey>(reg, ModelKind::CRUD);
  // The repeat asks for TenantFree so that the tenanted check below can tell which registration
  // was kept.
  registerModel<NoKey>(reg, ModelKind::CRUD, {TenantFree()});
  std::vector<std::string> got;
  for (const auto& e : reg.errs) got.push_back(e.text());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "orm: TwoKeys: mehr als ein pk-Feld",
                     "orm: TwoKeys.Bad: unbekanntes Tag \"nonsense\"",
                     "orm: TwoKeys: Unique/Index nennt unbekanntes Feld \"Nope\"",
                     "orm: TwoKeys: Unique/Index nennt unbekanntes Feld \"Gone\"",
                     "orm: NoKey: kein pk-Feld deklariert",
                     "orm: TextKey: pk-Feld muss orm.ID sein",
                     "orm: Register[NoKey]: doppelt registriert",
                 }));
  const Model* two = reg.find(typeid(TwoKeys));
  EXPECT_EQ(two->pk->name, "B");                     // the later pk wins
  EXPECT_TRUE(reg.find(typeid(NoKey))->tenanted());  // the first registration is kept
  // TwoKeys, NoKey and TextKey are all stored despite their errors; only the repeated NoKey is
  // not.
  EXPECT_EQ(reg.ordered.size(), 3u);
}

TEST(Register, NotAStruct) {
  Registry reg;
  // Built by hand because int has no ormRecord(), which the template overload requires. The name
  // can stay unset, as this error prints qualified.
  RecordInfo info;
  info.isStruct = false;
  info.qualified = "int";
  info.type = typeid(int);
  registerModel(reg, info, ModelKind::CRUD, {});
  ASSERT_EQ(reg.errs.size(), 1u);
  EXPECT_EQ(reg.errs[0].text(), "orm: Register[int]: Model muss ein Struct sein");
  // A type that is not a struct is turned away before a Model is created.
  EXPECT_TRUE(reg.ordered.empty());
}

TEST(Register, EventSourced) {
  Registry reg;
  registerModel<Story>(
      reg, ModelKind::EventSourced,
      {Events({E<Created>("story.created")}), Events({E<Renamed>("story.renamed")})});
  ASSERT_TRUE(reg.errs.empty()) << reg.errs.front().text();
  const Model* m = reg.find(typeid(Story));
  ASSERT_TRUE(m->es);
  EXPECT_EQ(m->pkColumn(), "id");
  EXPECT_EQ(m->es->decls.size(), 2u);
  // Looks up the second event, since a wrong index of 0 would still find the first.
  EXPECT_EQ(m->es->decls[m->es->byType.at(typeid(Renamed))].name, "story.renamed");
  EXPECT_EQ(m->es->sqlGeoSeq, R"(SELECT COALESCE(MAX(seq), 0) FROM "story_events" WHERE geo = ?)");
  // Story is tenanted by default, so tenant_id comes last and there are nine columns and nine
  // placeholders.
  EXPECT_EQ(
      m->es->sqlInsert,
      R"(INSERT INTO "story_events" ("aggregate_id", "aggregate_seq", "geo", "seq", "event_id", )"
      R"("occurred_at", "type_id", "data", "tenant_id") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?))");
  // The comparison includes tabs and line breaks, so reformatting the statement breaks it.
  EXPECT_EQ(m->es->sqlTopAndSeq,
            "SELECT a.cur, a.geo,\n\t\tCOALESCE((SELECT MAX(e.seq) FROM \"story_events\" e WHERE "
            "e.geo = a.geo), 0)\n\t\tFROM (SELECT aggregate_seq AS cur, geo FROM \"story_events\" "
            "WHERE aggregate_id = ?\n\t\t      ORDER BY aggregate_seq DESC LIMIT 1) a");
}

// Every case breaks a rule of compileES, which returns at the first failure, so exactly one error
// is expected. The cases follow the order of its checks.
TEST(Register, EventSourcedRefusals) {
  struct Case {
    std::function<void(Registry&)> reg;
    std::string err;
  } cases[] = {
      {[](Registry& r) {
         // User also has a pk, but the missing Aggregate base is checked earlier.
         registerModel<User>(r, ModelKind::EventSourced, {Events({E<Created>("x")})});
       },
       "orm: User: EventSourced-Model muss orm.Aggregate einbetten"},
      {[](Registry& r) {
         registerModel<BadStory>(r, ModelKind::EventSourced, {Events({E<Created>("x")})});
       },
       "orm: BadStory: EventSourced-Model muss Apply(orm.Event) error implementieren"},
      {[](Registry& r) {
         registerModel<KeyedStory>(r, ModelKind::EventSourced, {Events({E<Created>("x")})});
       },
       "orm: KeyedStory: pk-Tag nicht erlaubt — die ID kommt aus orm.Aggregate"},
      {[](Registry& r) { registerModel<Story>(r, ModelKind::EventSourced); },
       "orm: Story: EventSourced-Model braucht die Option Events(orm.E[...](...))"},
      {[](Registry& r) {
         registerModel<Collide>(r, ModelKind::EventSourced, {Events({E<Created>("x")})});
       },
       "orm: Collide: das Feld AggregateSeq kollidiert mit der impliziten Read-Model-Spalte "
       "\"aggregate_seq\""},
      {[](Registry& r) {
         registerModel<Story>(r, ModelKind::EventSourced, {Events({E<Created>("")})});
       },
       "orm: Story: Event ohne Namen deklariert"},
      {[](Registry& r) {
         // E starts at version 1 and then runs the options, so this one lowers it to 0.
         registerModel<Story>(r, ModelKind::EventSourced,
                              {Events({E<Created>("a", {[](EventDecl& d) { d.version = 0; }})})});
       },
       "orm: Story: Event \"a\": Version muss ≥ 1 sein"},
      {[](Registry& r) {
         // Two payload types share a name, which trips the name check and not the type check.
         registerModel<Story>(r, ModelKind::EventSourced,
                              {Events({E<Created>("a"), E<Renamed>("a")})});
       },
       "orm: Story: Event \"a\" doppelt deklariert"},
      {[](Registry& r) {
         // The names differ here, so the repeated payload type is what fails.
         registerModel<Story>(r, ModelKind::EventSourced,
                              {Events({E<Created>("a"), E<Created>("b")})});
       },
       "orm: Story: Payload-Typ orm.Created doppelt deklariert"},
      {[](Registry& r) {
         // int is not a declared record, so E supplies a description with isStruct false, whose
         // type text is int32.
         registerModel<Story>(r, ModelKind::EventSourced, {Events({E<int>("a")})});
       },
       "orm: Story: Event \"a\": Payload int32 muss ein Struct sein"},
  };
  for (const auto& c : cases) {
    // A new registry for each case keeps Story from being refused as a duplicate.
    Registry reg;
    c.reg(reg);
    // Must stop on a wrong count, since the next line reads errs[0].
    ASSERT_EQ(reg.errs.size(), 1u) << c.err;
    EXPECT_EQ(reg.errs[0].text(), c.err);
  }
}

}  // namespace
}  // namespace orm
