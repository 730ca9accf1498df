#include "orm/model/json.h"

#include <gtest/gtest.h>

#include "orm/base/base64.h"
#include "orm/base/context.h"
#include "orm/base/text.h"
#include "orm/model/record.h"

namespace orm {
namespace {

struct Payload {
  std::string Reason;
  double Score = 0;
  std::optional<std::vector<std::string>> Reasons;
  std::vector<int64_t> Counts;
  std::map<std::string, std::string> Fields;
  std::optional<Time> SentAt;
  ORM_FIELDS(Payload, ORM_M(Reason), ORM_M(Score), ORM_M(Reasons), ORM_M(Counts), ORM_M(Fields),
             ORM_M(SentAt))
};

TEST(Json, EncodeRules) {
  Payload p;
  p.Reason = "<b>&\xff\u2028";
  p.Score = 3;
  p.Fields = {{"zeta", "1"}, {"alpha", "\x01"}};
  EXPECT_EQ(marshal(p),
            R"({"Reason":"\u003cb\u003e\u0026\ufffd\u2028","Score":3,"Reasons":null,"Counts":[],)"
            R"("Fields":{"alpha":"\u0001","zeta":"1"},"SentAt":null})");
  p.Reasons = std::vector<std::string>{};
  p.SentAt = Time::fromCivil(2026, 1, 2, 3, 4, 5, 600000000, 0);
  p.Score = 0.1;
  auto text = marshal(p);
  EXPECT_NE(text.find(R"("Reasons":[])"), std::string::npos);
  EXPECT_NE(text.find(R"("SentAt":"2026-01-02T03:04:05.6Z")"), std::string::npos);
  EXPECT_NE(text.find(R"("Score":0.1)"), std::string::npos);
}

struct View {
  std::string Name;
  std::string Secret;
  int64_t Count = 0;
  ORM_FIELDS(View, ORM_FJ(Name, "", "name"), ORM_FJ(Secret, "", "-"), ORM_FJ(Count, "", "count"))
};

TEST(Json, OwnKeys) {
  View v{"a", "hidden", 2};
  EXPECT_EQ(marshal(v), R"({"name":"a","count":2})");
  View back;
  ASSERT_TRUE(unmarshal(R"({"NAME":"b","secret":"x","Secret":"y","count":3})", back));
  EXPECT_EQ(back.Name, "b");
  EXPECT_EQ(back.Secret, "");
  EXPECT_EQ(back.Count, 3);
}

TEST(Json, FloatsLikeGo) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {{3, "3"},
               {0.5, "0.5"},
               {1e20, "100000000000000000000"},
               {1e21, "1e+21"},
               {1e-7, "1e-7"},
               {0.000001, "0.000001"},
               {-2.5, "-2.5"},
               {123456789.125, "123456789.125"}};
  for (const auto& c : cases) EXPECT_EQ(jsonDump(ojson(c.d)), c.text) << c.d;
}

TEST(Json, DecodeRules) {
  Payload p;
  ASSERT_TRUE(unmarshal(R"({"reason":"a","REASON":"b","Reason":"exact","score":1.5,"unknown":1,)"
                        R"("reasons":["x"],"fields":{"k":"v"},"sentat":"2026-01-02T03:04:05Z"})",
                        p));
  EXPECT_EQ(p.Reason, "exact");
  EXPECT_EQ(p.Score, 1.5);
  EXPECT_EQ(p.Reasons, (std::vector<std::string>{"x"}));
  EXPECT_EQ(p.Fields.at("k"), "v");
  ASSERT_TRUE(p.SentAt);

  ASSERT_TRUE(unmarshal(R"({"Reasons":null,"SentAt":null,"Reason":null})", p));
  EXPECT_FALSE(p.Reasons);
  EXPECT_FALSE(p.SentAt);
  EXPECT_EQ(p.Reason, "exact");  // null leaves a plain value as it was

  struct Bad {
    const char* text;
    const char* err;
  } bad[] = {
      {R"({"Reason":5})", "json: cannot unmarshal number 5 into Go value of type string"},
      {R"({"Counts":[1.5]})", "json: cannot unmarshal number 1.5 into Go value of type int64"},
      {R"({"Counts":"x"})", "json: cannot unmarshal string into Go value of type []int64"},
      {R"({"Score":"1"})", "json: cannot unmarshal string into Go value of type float64"},
  };
  for (const auto& c : bad) {
    Payload q;
    auto st = unmarshal(c.text, q);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().text(), c.err);
  }
  Payload q;
  EXPECT_FALSE(unmarshal("{", q));
  // Invalid UTF-8 in input strings reads as U+FFFD instead of failing.
  ASSERT_TRUE(unmarshal("{\"Reason\":\"a\xffz\"}", q));
  EXPECT_EQ(q.Reason, "a\uFFFDz");
}

// A number beyond a double's range is valid JSON text that the parser cannot hold: every way
// of decoding gives an error value, never an exception that would end the process.
TEST(Json, NumbersBeyondADoubleAreErrors) {
  const std::string texts[] = {
      "1e400",
      "-1e400",
      R"({"Score":1e400})",
      R"({"Score":-1E+400})",
      R"({"Counts":[1,2,3e308]})",
      R"({"Unknown":{"deep":[[1e999]]}})",
      R"({"Reason":"x","Fields":{"k":"v"},"Score":18e307})",
  };
  for (const auto& text : texts) {
    auto doc = jsonParse(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_TRUE(doc.error().text().starts_with("json: ")) << doc.error().text();
    EXPECT_NE(doc.error().text().find("number overflow"), std::string::npos) << doc.error().text();

    Payload p;
    auto st = unmarshal(text, p);
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().text(), doc.error().text());
    double d = 0;
    EXPECT_FALSE(unmarshal(text, d)) << text;
  }
  // Beyond int64 but within a double, and an underflow to zero, are still numbers.
  Payload p;
  ASSERT_TRUE(unmarshal(R"({"Score":1e308,"Counts":[]})", p));
  EXPECT_EQ(p.Score, 1e308);
  ASSERT_TRUE(unmarshal(R"({"Score":1e-400})", p));
  EXPECT_EQ(p.Score, 0);
}

// Text from outside is refused past kJsonMaxDepth levels of arrays and objects as the parser
// reaches the level, so a body of brackets cannot build a value per byte; text within the bound,
// and any depth without one, reads as before.
TEST(Json, NestingBeyondTheBoundIsRefused) {
  auto arrays = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // Objects and arrays count alike; the outermost object is level 1.
  auto inMember = [](size_t n) {
    std::string inner = "1";
    for (size_t i = 1; i < n; ++i) inner = (i % 2 ? "[" : R"({"k":)") + inner + (i % 2 ? "]" : "}");
    return R"({"Reason":"r","Deep":)" + inner + "}";
  };
  struct Case {
    std::string name, text;
    bool ok;
  } cases[] = {
      {"64 arrays", arrays(64), true},
      {"65 arrays", arrays(65), false},
      {"64 levels with objects, unknown member", inMember(64), true},
      {"65 levels with objects, unknown member", inMember(65), false},
      {"500,000 arrays, never closed", std::string(500'000, '['), false},
      {"65 levels opened, then a syntax error", std::string(65, '[') + "}", false},
  };
  for (const auto& tc : cases) {
    auto doc = jsonParse(tc.text, kJsonMaxDepth);
    EXPECT_EQ(doc.has_value(), tc.ok) << tc.name;
    if (!doc) {
      EXPECT_EQ(doc.error().text(), "json: nested deeper than 64 levels") << tc.name;
    }
    if (tc.text.front() != '{') continue;
    Payload p;
    EXPECT_EQ(unmarshal(tc.text, p, kJsonMaxDepth).has_value(), tc.ok) << tc.name;
  }
  // Without a bound the depth is the document's own; the error texts stay the parser's.
  EXPECT_TRUE(jsonParse(arrays(1000)));
  auto bad = jsonParse("[1,]", kJsonMaxDepth);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("json: [json.exception.parse_error.101]"))
      << bad.error().text();
  Payload p;
  ASSERT_TRUE(unmarshal(inMember(64), p, kJsonMaxDepth));
  EXPECT_EQ(p.Reason, "r");
}

// Text from outside is refused past kJsonMaxValues values as the parser reaches the one too many,
// so a body of small values ("{}," builds a map for three bytes) cannot build a tree many times
// its size; every kind of value counts, containers and the document itself among them.
TEST(Json, ValuesBeyondTheBoundAreRefused) {
  // A document of values values: an array of one value and values - 1 elements.
  auto flat = [](std::string_view element, size_t values) {
    std::string text = "[";
    for (size_t i = 0; i + 1 < values; ++i) {
      if (i) text += ',';
      text += element;
    }
    return text + "]";
  };
  // An object with the member "Reason" and unknown members of one or two values each.
  auto members = [](size_t values) {
    std::string text = R"({"Reason":"r")";
    for (size_t have = 2, i = 0; have < values; ++i) {
      const bool two = values - have >= 2;
      text += ",\"m" + std::to_string(i) + (two ? "\":[0]" : "\":0");
      have += two ? 2 : 1;
    }
    return text + "}";
  };
  const size_t n = kJsonMaxValues;
  struct Case {
    std::string name, text;
    bool ok;
  } cases[] = {
      {"numbers at the bound", flat("0", n), true},
      {"numbers past it", flat("0", n + 1), false},
      {"empty objects at the bound", flat("{}", n), true},
      {"empty objects past it", flat("{}", n + 1), false},
      {"empty arrays past it", flat("[]", n + 1), false},
      {"strings past it", flat(R"("")", n + 1), false},
      {"nulls past it", flat("null", n + 1), false},
      {"booleans past it", flat("false", n + 1), false},
      {"fractions past it", flat("0.5", n + 1), false},
      {"members at the bound, unknown ones", members(n), true},
      {"members past it, unknown ones", members(n + 1), false},
      {"flat array of a million numbers", flat("1", 1'000'000), false},
      {"one value past it, then a syntax error", flat("0", n + 1) + "]", false},
  };
  for (const auto& tc : cases) {
    auto doc = jsonParse(tc.text, kJsonMaxDepth, kJsonMaxValues);
    EXPECT_EQ(doc.has_value(), tc.ok) << tc.name;
    if (!doc) {
      EXPECT_EQ(doc.error().text(), "json: more than 10000 values") << tc.name;
    }
    if (tc.text.front() != '{') continue;
    Payload p;
    EXPECT_EQ(unmarshal(tc.text, p, kJsonMaxDepth, kJsonMaxValues).has_value(), tc.ok) << tc.name;
  }
  // Without a bound the count is the document's own; depth and count are bounded each on its own.
  EXPECT_TRUE(jsonParse(flat("{}", n + 1)));
  EXPECT_TRUE(jsonParse(flat("0", n + 1), kJsonMaxDepth));
  auto deep = jsonParse(std::string(65, '[') + std::string(65, ']'), kJsonMaxDepth, kJsonMaxValues);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "json: nested deeper than 64 levels");
  Payload p;
  ASSERT_TRUE(unmarshal(members(n), p, kJsonMaxDepth, kJsonMaxValues));
  EXPECT_EQ(p.Reason, "r");
}

// The parser underneath stops at a NUL byte as at the end of the input; a document must not
// be read as complete while something follows it.
TEST(Json, NULBytesAreSyntaxErrors) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    size_t at;
  } cases[] = {
      {"{\"Reason\":\"a\"}\0{\"Reason\":\"b\"}"s, 15},
      {"null\0garbage"s, 5},
      {"\0"s, 1},
      {"[1,\0 2]"s, 4},
      {"{\"Reason\":\"a\0b\"}"s, 13},
  };
  for (const auto& c : cases) {
    auto doc = jsonParse(c.text);
    ASSERT_FALSE(doc) << c.at;
    EXPECT_EQ(doc.error().text(),
              "json: syntax error at byte " + std::to_string(c.at) + ": invalid character NUL");
    Payload p;
    EXPECT_FALSE(unmarshal(c.text, p)) << c.at;
  }
  Payload p;
  ASSERT_TRUE(unmarshal(R"({"Reason":"a\u0000b"})", p));  // escaped, a NUL is fine
  EXPECT_EQ(p.Reason, std::string("a\0b", 3));
}

TEST(Base64, StrictForms) {
  EXPECT_EQ(base64Encode("ab"), "YWI=");
  EXPECT_EQ(base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(*base64Decode("YWI="), "ab");
  EXPECT_EQ(*base64URLDecode("-_8"), "\xfb\xff");
  for (const char* bad : {"YWI", "YW=I", "YWJ=", "YW I=", "-_8="})
    EXPECT_FALSE(base64Decode(bad)) << bad;
  for (const char* bad : {"-_8=", "+/8", "a", "YWJ"}) EXPECT_FALSE(base64URLDecode(bad)) << bad;
  auto e = base64Decode("YW*=");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "illegal base64 data at input byte 2");
}

TEST(Quote, GoForms) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""}, {"a\"b\\c", R"("a\"b\\c")"}, {"\n\t\x01\x7f", R"("\n\t\x01\x7f")"},
      {"ä€", "\"ä€\""},       {"\xff", R"("\xff")"},       {"\u00a0\u2028", R"("\u00a0\u2028")"}};
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out);
}

TEST(Errors, IdentityThroughWrapping) {
  const Error sentinel("orm: nicht gefunden");
  Error wrapped = wrap(sentinel, "laden");
  EXPECT_EQ(wrapped.text(), "laden: orm: nicht gefunden");
  EXPECT_TRUE(is(wrapped, sentinel));
  EXPECT_TRUE(is(wrap(wrapped, "außen"), sentinel));
  EXPECT_FALSE(is(Error("orm: nicht gefunden"), sentinel));
  Error joined("a; b", std::vector<Error>{Error("a"), sentinel});
  EXPECT_TRUE(is(joined, sentinel));
}

TEST(ContextTest, CancelAndDeadline) {
  auto [ctx, cancel] = Context::Background().withCancel();
  auto [child, childCancel] =
      ctx.withTimeout(std::chrono::hours(1)).withTenant(NewID()).withCancel();
  EXPECT_FALSE(child.err());
  cancel->request_stop();
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(is(*child.err(), ErrCanceled));
  EXPECT_FALSE(child.sleepFor(std::chrono::hours(1)));

  auto expired = Context::Background().withTimeout(std::chrono::nanoseconds(0));
  ASSERT_TRUE(expired.err());
  EXPECT_TRUE(is(*expired.err(), ErrDeadlineExceeded));
  EXPECT_FALSE(Context::Background().err());
}

}  // namespace
}  // namespace orm
