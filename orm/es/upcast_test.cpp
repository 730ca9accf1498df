/*
 * Runs decodePayload and validateUpcasters on a database handle that is opened anew for each test,
 * with a model whose note event is declared at version 3. The note structs are the shapes of that
 * event's versions, and the small step functions lift one shape to the next or break the chain on
 * purpose. Upcasters live in the handle's event store state and outlast a case, so each loop that
 * changes them clears them first. The event type dictionary is built before anything is decoded or
 * validated.
 */
#include "orm/es/upcast.h"

#include <gtest/gtest.h>

#include "orm/es/eventtypes.h"
#include "orm/es/state.h"
#include "orm/migrate/systables.h"
#include "orm/sql/db.h"
#include "orm/sql/storage_testing.h"

namespace orm {
namespace {

struct NoteV1 {
  std::string Text;
  ORM_FIELDS(NoteV1, ORM_M(Text))
};
struct NoteV2 {
  std::string Text;
  std::string Lang;
  ORM_FIELDS(NoteV2, ORM_M(Text), ORM_M(Lang))
};
// Text is now called Body and Words is new, so an older payload reaches this shape only through a
// step that maps the fields.
struct NoteV3 {
  std::string Body;
  std::string Lang;
  int64_t Words = 0;
  ORM_FIELDS(NoteV3, ORM_M(Body), ORM_M(Lang), ORM_M(Words))
};
// Payload of the second event, and also the wrong input type in the broken chain case.
struct Titled {
  std::string Title;
  ORM_FIELDS(Titled, ORM_M(Title))
};
// Apply accepts every event and changes nothing, because these tests decode payloads and never
// rebuild an aggregate.
struct Doc : Aggregate {
  std::string Title;
  Status Apply(const Event&) { return {}; }
  ORM_FIELDS(Doc, ORM_M(Title))
};

// A named error, so that a test can check with is() that the cause survives the wrapping and not
// only its text.
const Error ErrRefused{"refused"};

// Version 1 has no language, so the step supplies "de". The text "refuse" makes the step itself
// fail.
Result<NoteV2> v1to2(const NoteV1& in) {
  if (in.Text == "refuse") return fail(ErrRefused);
  return NoteV2{in.Text, "de"};
}
Result<NoteV3> v2to3(const NoteV2& in) {
  // Counts words as spaces plus one: "a b c" has two spaces and gives 3. Empty text is handled
  // apart, since the formula would give 1.
  int64_t words = in.Text.empty() ? 0 : 1 + std::count(in.Text.begin(), in.Text.end(), ' ');
  return NoteV3{in.Text, in.Lang, words};
}
// Has a fitting input but ends the chain at NoteV2 instead of the declared NoteV3.
Result<NoteV2> v2to2(const NoteV2& in) { return in; }
Result<NoteV3> titledTo3(const Titled& in) { return NoteV3{in.Title, "", 0}; }

class UpcastTest : public testsupport::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's SetUp, so it has to be
    // checked before the database is used here.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(bootstrapSystemTables(db(), bg()));
    auto d = database().open({EventTypePrefix("p")});
    ASSERT_TRUE(d) << d.error().text();
    doc_ = std::move(*d);
    // doc.noted is declared at version 3, which makes stored v1 and v2 payloads old ones.
    // doc.titled sets no version and is stored as v1.
    Register<Doc>(*doc_, ModelKind::EventSourced,
                  {Events({E<NoteV3>("doc.noted", {[](EventDecl& e) { e.version = 3; }}),
                           E<Titled>("doc.titled")})});
  }
  void TearDown() override {
    // The handle goes before the base tears down the storage it was opened on.
    doc_.reset();
    StorageTest::TearDown();
  }

  // Clears first, so the result does not depend on the steps an earlier case left behind.
  void fullChain() {
    esState(*doc_).upcasters.clear();
    Upcast<NoteV1, NoteV2>(*doc_, "doc.noted", 1, v1to2);
    Upcast<NoteV2, NoteV3>(*doc_, "doc.noted", 2, v2to3);
  }

  // Stores the given names only, then builds the dictionary and checks the upcasters.
  Status validateWith(const std::vector<std::string>& names) {
    // Removes the names of the previous case, which would otherwise be validated again.
    if (auto r = doc_->q().exec(bg(), "DELETE FROM tsrn_event_types"); !r) return fail(r.error());
    int64_t id = 1;
    for (const auto& n : names)
      if (auto r = doc_->q().exec(
              bg(), "INSERT INTO tsrn_event_types (type_id, type) VALUES (?, ?)", {id++, n});
          !r)
        return fail(r.error());
    // Comes after the inserts, so that the dictionary is built with the stored names in place.
    if (auto st = bootstrapEventTypes(*doc_, bg()); !st) return st;
    return validateUpcasters(*doc_);
  }

  const Model& model() { return *doc_->registry().byName.at("Doc"); }

  std::unique_ptr<DB> doc_;
};

ORM_STORAGE_TESTS(UpcastTest);

// The cases cover keys in another letter case, an unknown key, a null payload that leaves the
// defaults, and one or two steps. For v1, "hi" first gets Lang "de" from v1to2 and then Words 1
// from v2to3.
TEST_P(UpcastTest, DecodesTheDeclaredVersionAndLiftsOlderOnes) {
  fullChain();
  ASSERT_TRUE(bootstrapEventTypes(*doc_, bg()));
  struct Case {
    std::string type, data;
    NoteV3 want;
  } cases[] = {
      {"p.doc.noted.v3",
       R"({"body":"hello you","LANG":"en","Words":2,"extra":true})",
       {"hello you", "en", 2}},
      {"p.doc.noted.v3", "null", {"", "", 0}},
      {"p.doc.noted.v2", R"({"Text":"a b c","Lang":"fr"})", {"a b c", "fr", 3}},
      {"p.doc.noted.v1", R"({"Text":"hi"})", {"hi", "de", 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.data);
    auto got = decodePayload(*doc_, model(), c.type, c.data);
    ASSERT_TRUE(got) << got.error().text();
    // Must hold before the cast below: value is an untyped pointer, and type alone tells which
    // record it points to.
    ASSERT_EQ(got->type, &NoteV3::ormRecord());
    ASSERT_NE(got->decl, nullptr);
    EXPECT_EQ(got->decl->name, "doc.noted");
    EXPECT_EQ(got->decl->version, 3);
    const auto& note = *static_cast<const NoteV3*>(got->value.get());
    EXPECT_EQ(note.Body, c.want.Body);
    EXPECT_EQ(note.Lang, c.want.Lang);
    EXPECT_EQ(note.Words, c.want.Words);
  }
  auto titled = decodePayload(*doc_, model(), "p.doc.titled.v1", R"({"title":"T"})");
  ASSERT_TRUE(titled) << titled.error().text();
  EXPECT_EQ(titled->type, &Titled::ormRecord());
  EXPECT_EQ(static_cast<const Titled*>(titled->value.get())->Title, "T");
}

// Each case stops at a different point: the name, the version, the JSON, a missing step or a
// failing step. Version 0 is expected to be reported like a foreign prefix.
TEST_P(UpcastTest, DecodeErrorTexts) {
  ASSERT_TRUE(bootstrapEventTypes(*doc_, bg()));
  struct Case {
    std::string type, data;
    int chain;         // 0 none, 1 only v1→v2, 2 full
    std::string want;  // the whole text, or its beginning when it ends in "…"
  } cases[] = {
      {"q.doc.noted.v3", "{}", 2,
       R"(orm: Event-Typ "q.doc.noted.v3" passt nicht zum Präfix von Doc)"},
      {"p.doc.noted.v0", "{}", 2,
       R"(orm: Event-Typ "p.doc.noted.v0" passt nicht zum Präfix von Doc)"},
      {"p.doc.gone.v1", "{}", 2, R"(orm: Event "doc.gone" ist auf Doc nicht deklariert)"},
      {"p.doc.noted.v4", "{}", 2,
       R"(orm: Event "doc.noted" liegt in v4 vor, deklariert ist nur v3)"},
      {"p.doc.noted.v3", R"({"Words":"two"})", 2,
       "orm: Payload doc.noted dekodieren: json: cannot unmarshal string into Go value of type "
       "int64"},
      {"p.doc.noted.v3", "[1]", 2,
       "orm: Payload doc.noted dekodieren: json: cannot unmarshal array into Go value of type "
       "orm.NoteV3"},
      {"p.doc.noted.v3", "{", 2, "orm: Payload doc.noted dekodieren: json: …"},
      {"p.doc.noted.v1", "{}", 0, "orm: Upcaster für doc.noted v1 fehlt"},
      {"p.doc.noted.v1", "{}", 1, "orm: Upcaster für doc.noted v2 fehlt"},
      {"p.doc.noted.v1", R"({"Text":7})", 2,
       "orm: Payload doc.noted v1 dekodieren: json: cannot unmarshal number 7 into Go value of "
       "type string"},
      {"p.doc.noted.v1", R"({"Text":"refuse"})", 2, "orm: Upcast doc.noted v1→v2: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.data);
    esState(*doc_).upcasters.clear();
    if (c.chain >= 1) Upcast<NoteV1, NoteV2>(*doc_, "doc.noted", 1, v1to2);
    if (c.chain >= 2) Upcast<NoteV2, NoteV3>(*doc_, "doc.noted", 2, v2to3);
    auto got = decodePayload(*doc_, model(), c.type, c.data);
    ASSERT_FALSE(got);
    const std::string& text = got.error().text();
    // The ellipsis takes several bytes in UTF-8, so its whole length is cut off before the prefix
    // is compared.
    if (c.want.ends_with("…"))
      EXPECT_TRUE(text.starts_with(c.want.substr(0, c.want.size() - std::string("…").size())))
          << text;
    else
      EXPECT_EQ(text, c.want);
  }
  fullChain();
  auto refused = decodePayload(*doc_, model(), "p.doc.noted.v1", R"({"Text":"refuse"})");
  ASSERT_FALSE(refused);
  // The text alone would not show that the step's own error can still be recognised inside the
  // wrapped one.
  EXPECT_TRUE(is(refused.error(), ErrRefused));
}

// Only versions found in the database need a path. With nothing stored, no upcaster is required;
// with v2 stored, the step from v1 is no help and v2→v3 is reported.
TEST_P(UpcastTest, ValidationTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> stored;
    std::function<void(DB&)> steps;
    std::string want;  // empty: valid
  } cases[] = {
      {"declared versions only", {}, nullptr, ""},
      {"v1 stored, no upcaster",
       {"p.doc.noted.v1"},
       nullptr,
       R"(orm: Doc: Upcaster für Event "doc.noted" v1→v2 fehlt (orm.Upcast registrieren))"},
      {"v2 stored, only v1→v2",
       {"p.doc.noted.v2"},
       [](DB& d) { Upcast<NoteV1, NoteV2>(d, "doc.noted", 1, v1to2); },
       R"(orm: Doc: Upcaster für Event "doc.noted" v2→v3 fehlt (orm.Upcast registrieren))"},
      {"newer than declared",
       {"p.doc.noted.v4"},
       nullptr,
       "orm: Doc: DB enthält doc.noted in v4, deklariert ist nur v3 — App-Version zu alt?"},
      {"broken chain",
       {"p.doc.noted.v1"},
       [](DB& d) {
         Upcast<NoteV1, NoteV2>(d, "doc.noted", 1, v1to2);
         // The step before delivers NoteV2 but this one takes Titled, so the chain breaks at v2.
         Upcast<Titled, NoteV3>(d, "doc.noted", 2, titledTo3);
       },
       R"(orm: Doc: Upcaster-Kette für "doc.noted" bricht bei v2 — Eingangstyp orm.Titled, erwartet orm.NoteV2)"},
      {"wrong last type",
       {"p.doc.noted.v1"},
       [](DB& d) {
         Upcast<NoteV1, NoteV2>(d, "doc.noted", 1, v1to2);
         Upcast<NoteV2, NoteV2>(d, "doc.noted", 2, v2to2);
       },
       R"(orm: Doc: letzter Upcaster für "doc.noted" liefert orm.NoteV2 statt des deklarierten Payload-Typs orm.NoteV3)"},
      {"full chain, foreign and retired names",
       {"p.doc.noted.v1", "p.doc.gone.v9", "other.doc.noted.v9", "p.doc.noted"},
       [](DB& d) {
         // The other stored names must not count: an undeclared event, a foreign prefix and a name
         // without a version, even where v9 is above the declared v3.
         Upcast<NoteV1, NoteV2>(d, "doc.noted", 1, v1to2);
         Upcast<NoteV2, NoteV3>(d, "doc.noted", 2, v2to3);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    esState(*doc_).upcasters.clear();
    if (c.steps) c.steps(*doc_);
    auto st = validateWith(c.stored);
    // Success becomes the empty string, so one comparison covers valid and invalid cases.
    EXPECT_EQ(st ? std::string() : st.error().text(), c.want);
  }
}

}  // namespace
}  // namespace orm
