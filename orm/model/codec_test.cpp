/*
 * Tests the column codec against a model that has a field of each supported kind. The fixture
 * registers Every in a fresh registry for each test, and its enc and dec helpers send one named
 * field through encodeField and decodeField. The tests cover kind selection, round trips with the
 * exact stored forms, absent and empty values, tolerated type mismatches, error texts and the
 * range of storable times. A last test without the fixture checks encodeQueryValue.
 */
#include "orm/model/codec.h"

#include <gtest/gtest.h>

#include <limits>

namespace orm {
namespace {

// The nested record of the JSON column; its optional list shows how an absent value inside a
// document is written.
struct Inner {
  std::string Name;
  std::optional<std::vector<std::string>> Tags;
  ORM_FIELDS(Inner, ORM_M(Name), ORM_M(Tags))
};

// The flags matter as much as the types: Secret is a plain string until "encrypted" makes it a
// ciphertext column, and "json" selects the JSON form for List, Labels and Nested.
struct Every {
  orm::ID ID;
  std::optional<orm::ID> Ref;
  Time At;
  std::optional<Time> Maybe;
  std::string Text;
  std::optional<std::string> OptText;
  bool Flag = false;
  int64_t Big = 0;
  int32_t Small = 0;
  uint64_t Unsigned = 0;
  double Ratio = 0;
  Bytes Raw;
  std::string Secret;
  std::optional<std::vector<std::string>> List;
  std::map<std::string, std::string> Labels;
  Inner Nested;
  ORM_FIELDS(Every, ORM_F(ID, "pk"), ORM_M(Ref), ORM_M(At), ORM_M(Maybe), ORM_M(Text),
             ORM_M(OptText), ORM_M(Flag), ORM_M(Big), ORM_M(Small), ORM_M(Unsigned), ORM_M(Ratio),
             ORM_M(Raw), ORM_F(Secret, "encrypted"), ORM_F(List, "json"), ORM_F(Labels, "json"),
             ORM_F(Nested, "json"))
};

class Codec : public ::testing::Test {
 protected:
  // The assertion has to come before front(), which needs a registered model. A fatal failure here
  // also keeps the test body from running with a null model.
  void SetUp() override {
    registerModel<Every>(reg, ModelKind::CRUD);
    ASSERT_TRUE(reg.errs.empty()) << reg.errs.front().text();
    model = reg.ordered.front();
  }
  // The name must exist in the model, as the lookup result is dereferenced unchecked.
  const Field& field(std::string_view name) { return *model->fieldByName(name); }
  // Reports a failed encoding and returns NULL, so the calling test can go on. Tests that expect a
  // refusal call encodeField directly.
  Value enc(const Every& r, std::string_view name) {
    auto v = encodeField(keys.get(), field(name), &r);
    EXPECT_TRUE(v) << v.error().text();
    return v ? *v : Value(Null{});
  }
  Status dec(Every& r, std::string_view name, const Value& v) {
    return decodeField(keys.get(), field(name), &r, v);
  }

  // The registry is declared in the fixture so that it lives as long as model, which points to
  // what was registered in it.
  Registry reg;
  const Model* model = nullptr;
  std::shared_ptr<const KeyProvider> keys = StaticKey(std::string(32, 'k'));
};

// An optional has the kind of the type inside it: Ref is an ID and Maybe a Time.
TEST_F(Codec, KindsFollowDeclaredTypesAndFlags) {
  struct Case {
    const char* name;
    DecKind kind;
  } cases[] = {{"ID", DecKind::ID},       {"Ref", DecKind::ID},      {"At", DecKind::Time},
               {"Maybe", DecKind::Time},  {"Text", DecKind::Text},   {"Flag", DecKind::Bool},
               {"Big", DecKind::Int},     {"Small", DecKind::Int},   {"Unsigned", DecKind::Uint},
               {"Ratio", DecKind::Float}, {"Raw", DecKind::Bytes},   {"Secret", DecKind::Encrypted},
               {"List", DecKind::Json},   {"Labels", DecKind::Json}, {"Nested", DecKind::Json}};
  for (const auto& c : cases) EXPECT_EQ(field(c.name).dk, c.kind) << c.name;
}

// Checks the stored form of selected fields first, then decodes each field of the model into a
// fresh record and compares.
TEST_F(Codec, RoundTripsEveryKind) {
  Every r;
  r.ID = NewID();
  r.Ref = NewID();
  // 10:15:30.5 at an offset of 3600 seconds is 09:15:30.5 in UTC, the form expected below.
  r.At = Time::fromCivil(2026, 3, 1, 10, 15, 30, 500000000, 3600);
  r.Maybe = Time::fromUnix(5);
  r.Text = "Grüße";
  // Present but empty, which must come back as an empty string and not as absent.
  r.OptText = "";
  r.Flag = true;
  r.Big = -42;
  r.Small = 7;
  // The column holds a signed 64-bit integer. The largest unsigned value has the same bits as -1,
  // so it is stored as -1 and converted back on reading.
  r.Unsigned = std::numeric_limits<uint64_t>::max();
  r.Ratio = 0.25;
  r.Raw = {1, 2, 3};
  r.Secret = "s3cret";
  r.List = std::vector<std::string>{"<a>", "b&c"};
  r.Labels = {{"z", "1"}, {"a", "2"}};
  r.Nested = {"n", std::nullopt};

  EXPECT_EQ(std::get<std::string>(enc(r, "At")), "2026-03-01T09:15:30.5Z");
  EXPECT_EQ(std::get<int64_t>(enc(r, "Unsigned")), -1);
  EXPECT_EQ(std::get<int64_t>(enc(r, "Flag")), 1);
  EXPECT_EQ(std::get<std::string>(enc(r, "List")), R"(["\u003ca\u003e","b\u0026c"])");
  // Entered as z, a but stored as a, z, because std::map iterates in key order.
  EXPECT_EQ(std::get<std::string>(enc(r, "Labels")), R"({"a":"2","z":"1"})");
  EXPECT_EQ(std::get<std::string>(enc(r, "Nested")), R"({"Name":"n","Tags":null})");
  // The 6 bytes of "s3cret" plus 36 bytes that encryption adds.
  EXPECT_EQ(std::get<Bytes>(enc(r, "Secret")).size(), 6u + 36u);

  Every back;
  // Walks the model's own field list, so a field added to Every is decoded here too; its value
  // still needs a comparison below.
  for (const auto& f : model->fields) {
    auto st = dec(back, f.name, enc(r, f.name));
    ASSERT_TRUE(st) << f.name << ": " << st.error().text();
  }
  EXPECT_EQ(back.ID, r.ID);
  EXPECT_EQ(back.Ref, r.Ref);
  EXPECT_EQ(back.At, r.At);
  EXPECT_EQ(back.At.offset(), 0);  // read back in UTC
  EXPECT_EQ(back.Maybe, r.Maybe);
  EXPECT_EQ(back.Text, r.Text);
  EXPECT_EQ(back.OptText, r.OptText);
  EXPECT_TRUE(back.Flag);
  EXPECT_EQ(back.Big, -42);
  EXPECT_EQ(back.Small, 7);
  EXPECT_EQ(back.Unsigned, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(back.Ratio, 0.25);
  EXPECT_EQ(back.Raw, r.Raw);
  EXPECT_EQ(back.Secret, "s3cret");
  EXPECT_EQ(back.List, r.List);
  EXPECT_EQ(back.Labels, r.Labels);
  EXPECT_EQ(back.Nested.Name, "n");
}

// The first half encodes an untouched record, the second decodes empty values over old ones.
TEST_F(Codec, ZeroAndAbsentValues) {
  Every r;
  // Zero ID and zero time are stored as NULL, just as absent optionals are.
  for (const char* name : {"ID", "Ref", "At", "Maybe", "OptText"})
    EXPECT_TRUE(isNull(enc(r, name))) << name;
  // A JSON column does not use SQL NULL for an absent list: it stores the JSON text null, while an
  // empty map becomes {}.
  EXPECT_EQ(std::get<std::string>(enc(r, "List")), "null");
  EXPECT_EQ(std::get<std::string>(enc(r, "Labels")), "{}");

  Every back;
  // The fields start with old values, so a decode that merely skipped the empty input would fail
  // the checks.
  back.Ref = NewID();
  back.List = std::vector<std::string>{"x"};
  back.Raw = {9};
  back.Secret = "old";
  ASSERT_TRUE(dec(back, "Ref", Null{}));
  EXPECT_FALSE(back.Ref.has_value());
  ASSERT_TRUE(dec(back, "List", std::string("null")));
  EXPECT_FALSE(back.List.has_value());
  // Filled again, since the JSON null above has already emptied the list.
  back.List = std::vector<std::string>{"x"};
  ASSERT_TRUE(dec(back, "List", std::string("")));
  EXPECT_FALSE(back.List.has_value());
  ASSERT_TRUE(dec(back, "Raw", Bytes{}));
  EXPECT_TRUE(back.Raw.empty());
  // An encrypted NULL reads as the empty text without a key lookup.
  ASSERT_TRUE(decodeField(nullptr, field("Secret"), &back, Null{}));
  EXPECT_EQ(back.Secret, "");
}

TEST_F(Codec, ColumnsAddedLaterReadAsZero) {
  // Rows written before a column was added hold '' (ID, time) or an empty byte string
  // (encrypted); they must stay readable.
  Every back;
  // Set to a time other than zero so that the reset can be seen.
  back.At = Time::fromUnix(1);
  ASSERT_TRUE(dec(back, "ID", std::string("")));
  EXPECT_TRUE(back.ID.IsZero());
  ASSERT_TRUE(dec(back, "At", std::string("")));
  EXPECT_TRUE(back.At.isZero());
  ASSERT_TRUE(dec(back, "Maybe", std::string("")));
  EXPECT_FALSE(back.Maybe.has_value());
  ASSERT_TRUE(dec(back, "Secret", Bytes{}));
  EXPECT_EQ(back.Secret, "");
}

// Values of a neighbouring type are accepted when their meaning is clear: 2 is true, 3 is 3.0,
// true is 1 and bytes serve as text.
TEST_F(Codec, LenientConversions) {
  Every back;
  ASSERT_TRUE(dec(back, "Flag", int64_t{2}));
  EXPECT_TRUE(back.Flag);
  ASSERT_TRUE(dec(back, "Flag", false));
  EXPECT_FALSE(back.Flag);
  ASSERT_TRUE(dec(back, "Ratio", int64_t{3}));
  EXPECT_EQ(back.Ratio, 3.0);
  ASSERT_TRUE(dec(back, "Big", true));
  EXPECT_EQ(back.Big, 1);
  ASSERT_TRUE(dec(back, "Text", toBytes("bytes")));
  EXPECT_EQ(back.Text, "bytes");
}

// Pins the exact messages. They name the column, such as big, where the field is called Big; the
// encrypted case with bytes gets past the type check and fails in decryption, whose message is put
// after the column name.
TEST_F(Codec, ErrorTexts) {
  Every back;
  struct Case {
    const char* field;
    Value v;
    std::string err;
  } cases[] = {
      {"Big", std::string("x"), "orm: Spalte big: string statt Integer"},
      {"Unsigned", 1.5, "orm: Spalte unsigned: float64 statt Integer"},
      {"Text", int64_t{1}, "orm: Spalte text: int64 statt String"},
      {"Flag", std::string("1"), "orm: Spalte flag: string statt Bool"},
      {"Ratio", std::string("1"), "orm: Spalte ratio: string statt Float"},
      {"Raw", std::string("x"), "orm: Spalte raw: string statt BLOB"},
      {"At", int64_t{1}, "orm: Zeit-Spalte at: unerwarteter Typ int64"},
      {"List", int64_t{1}, "orm: JSON-Spalte list: unerwarteter Typ int64"},
      {"Secret", std::string("x"), "orm: encrypted-Spalte secret: string statt BLOB"},
      {"Secret", toBytes("\x02zz"), "orm: Spalte secret: orm: unbekanntes Ciphertext-Format"},
      {"ID", int64_t{1}, "orm: kann int64 nicht in orm.ID lesen"},
  };
  // One record serves all cases, because only the error is compared.
  for (const auto& c : cases) {
    auto st = dec(back, c.field, c.v);
    ASSERT_FALSE(st) << c.field;
    EXPECT_EQ(st.error().text(), c.err);
  }
  // Just the beginning is compared, so the rest of the parser's message may change.
  auto t = dec(back, "At", std::string("yesterday"));
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().text().starts_with("parsing time \"yesterday\""));
}

// A JSON column whose stored text holds a number beyond a double (PostgreSQL's jsonb keeps
// 1e400 as written) reads as an error, not as an exception.
TEST_F(Codec, JSONColumnWithAnOverflowingNumber) {
  // The number sits inside a list, in a member and at the top level, so the overflow is met at
  // different depths.
  for (const char* text : {R"({"Name":"a","Tags":[1e400]})", R"({"Name":1e400})", "-1e400"}) {
    Every back;
    auto st = dec(back, "Nested", std::string(text));
    ASSERT_FALSE(st) << text;
    EXPECT_NE(st.error().text().find("number overflow"), std::string::npos) << st.error().text();
    // The same text as bytes takes the other branch of decodeField and must fail too.
    st = dec(back, "Nested", toBytes(text));
    EXPECT_FALSE(st) << text;
  }
}

// The range applies to the time in UTC: 00:30 at +01:00 on the first day of year 1 is 23:30 of the
// day before, in year 0. The first case lies one nanosecond after the zero time, which itself
// would be stored as NULL.
TEST_F(Codec, TimesOutsideFourDigitYearsAreRefused) {
  struct Case {
    std::string text;
    bool storable;
  } cases[] = {
      {"0001-01-01T00:00:00.000000001Z", true},
      {"9999-12-31T23:59:59.999999999Z", true},
      {"0001-01-01T00:30:00+01:00", false},  // year 0 in UTC
      {"0000-01-01T00:00:00+01:00", false},
      {"9999-12-31T23:30:00-01:00", false},  // year 10000 in UTC
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseTime(c.text);
    ASSERT_TRUE(t) << t.error().text();
    // A plain and an optional time must obey the same limit.
    for (std::string_view name : {"At", "Maybe"}) {
      Every r;
      r.At = *t;
      r.Maybe = *t;
      auto v = encodeField(keys.get(), field(name), &r);
      if (!c.storable) {
        ASSERT_FALSE(v) << name;
        EXPECT_TRUE(is(v.error(), ErrTimeRange)) << v.error().text();
        // A refused time has no stored value to read back.
        continue;
      }
      ASSERT_TRUE(v) << v.error().text();
      Every back;
      ASSERT_TRUE(dec(back, name, *v));
      EXPECT_EQ(name == "At" ? back.At : *back.Maybe, *t);
    }
  }
}

// Unlike a stored field, a query value keeps the zero ID and the zero time as text, so comparisons
// work on them; only an empty optional becomes NULL. The literal "x" arrives as a character array
// and is turned into a string.
TEST(QueryValue, Forms) {
  EXPECT_EQ(std::get<std::string>(encodeQueryValue(nullptr, ID{})),
            "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(std::get<std::string>(encodeQueryValue(nullptr, Time{})), "0001-01-01T00:00:00Z");
  EXPECT_EQ(std::get<int64_t>(encodeQueryValue(nullptr, true)), 1);
  EXPECT_EQ(std::get<int64_t>(encodeQueryValue(nullptr, 7)), 7);
  EXPECT_EQ(std::get<std::string>(encodeQueryValue(nullptr, "x")), "x");
  EXPECT_TRUE(isNull(encodeQueryValue(nullptr, std::optional<int>{})));
}

}  // namespace
}  // namespace orm
