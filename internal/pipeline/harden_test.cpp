/*
 * Tests HardenFields through its public result alone: which posts it refuses and with what text,
 * and what it makes of the ones it accepts. Most tests are tables whose rows sit on both sides of
 * a limit, so a bound moved by one byte or one entry shows up. Accepted posts are checked for the
 * split between content fields and the control values, for the bare reply address, and for values
 * cleaned to valid UTF-8.
 */
#include "internal/pipeline/harden.h"

#include <gtest/gtest.h>

#include <string>

namespace pipeline {
namespace {

using Fields = std::map<std::string, std::string>;

// Builds a post of n entries, counting the three control fields it starts with: n = 31 gives 28
// content fields. The loop goes by the map's size, so an n below 3 still yields three entries.
Fields manyFields(int n) {
  Fields f{{"_gw_form", "f"}, {"_gw_reply", ""}, {"_gw_hp", "website"}};
  for (int i = 0; static_cast<int>(f.size()) < n; ++i) f["field" + std::to_string(i)] = "x";
  return f;
}

TEST(HardenFields, Refusals) {
  // The longest value still accepted. One more byte breaks the limit for a single value, while
  // four of these reach the 20000-byte sum exactly, so the single byte in a fifth field is what
  // goes over.
  const std::string k5000(5000, 'a');
  struct Case {
    std::string name;
    Fields fields;
    std::string detail;
  };
  const Case cases[] = {
      {"no fields", {}, "keine felder"},
      {"31 entries with three control fields", manyFields(31), "zu viele felder"},
      {"name of 65 bytes", {{std::string(65, 'n'), "x"}}, "ungültiger feldname"},
      {"empty name", {{"", "x"}}, "ungültiger feldname"},
      {"name with a dot", {{"first.name", "x"}}, "ungültiger feldname"},
      {"name with a blank", {{"first name", "x"}}, "ungültiger feldname"},
      {"non-ASCII letter",
       {{"stra\xc3\x9f"
         "e",
         "x"}},
       "ungültiger feldname"},
      {"value of 5001 bytes", {{"message", k5000 + "a"}}, "feld zu lang"},
      {"fifth value beyond 20000 bytes",
       {{"a", k5000}, {"b", k5000}, {"c", k5000}, {"d", k5000}, {"e", "x"}},
       "eingabe zu lang"},
      {"only control fields",
       {{"_gw_form", "kontakt"}, {"_gw_reply", "a@example.com"}, {"_gw_hp", "website"}},
       "keine inhaltsfelder"},
      {"two reply addresses",
       {{"m", "x"}, {"_gw_reply", "a@example.com, b@example.com"}},
       "ungültige antwortadresse"},
      {"reply that is no address",
       {{"m", "x"}, {"_gw_reply", "not an address"}},
       "ungültige antwortadresse"},
      {"line break in a reply comment",
       {{"m", "x"}, {"_gw_reply", "a@example.com (x\r\nBcc: b@example.com)"}},
       "ungültige antwortadresse"},
  };
  for (const auto& c : cases) {
    auto got = HardenFields(c.fields);
    ASSERT_FALSE(got.has_value()) << c.name;
    // Identity and text are checked separately: the first shows that the error can be matched as
    // ErrInputRejected, the second that the intended rule refused the post and not another one.
    EXPECT_TRUE(orm::is(got.error(), ErrInputRejected)) << c.name;
    EXPECT_EQ(got.error().text(), "eingabe abgelehnt: " + c.detail) << c.name;
  }
}

TEST(HardenFields, LimitsAreInclusive) {
  const std::string k5000(5000, 'a');
  Fields f{{"a", k5000},  {"b", k5000}, {"c", k5000},
           {"d", k5000},  {"e", ""},    {std::string(64, 'n'), ""},
           {"Az09_-", ""}};
  // Seven entries are there already, so this adds pad0 to pad19 to reach 27; the three control
  // fields then make 30. The padding is empty and leaves the sum at 20000 bytes.
  for (int i = 0; f.size() < 27; ++i) f["pad" + std::to_string(i)] = "";
  f["_gw_form"] = std::string(300, 'f');  // control values do not count towards the sum
  f["_gw_reply"] = "a@example.com";
  f["_gw_hp"] = "";
  ASSERT_EQ(f.size(), 30u);
  auto got = HardenFields(f);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->Fields.size(), 27u);
  EXPECT_FALSE(got->Fields.contains("_gw_hp"));
}

TEST(HardenFields, ControlFields) {
  struct Case {
    std::string form, reply;
    std::string wantForm, wantReply;
  };
  const std::string ascii150(150, 'k');
  // With the two-byte letter, a98 comes to exactly 100 bytes and a99 to 101. The cut looks at the
  // byte at index 100 and steps back while that is a continuation byte, so the second case falls
  // back to 99.
  const std::string a98(98, 'a'), a99(99, 'a');
  const std::string ae = "\xc3\xa4";  // two bytes
  // Control characters go before the blanks are trimmed: the first form id loses CR, LF and tab,
  // and then the blanks left at its ends.
  const Case cases[] = {
      {"  Kon\r\ntakt\t ", "", "Kontakt", ""},
      {"\x01kontakt\x1f", "   ", "kontakt", ""},  // a reply of blanks is no reply
      {ascii150, "", std::string(100, 'k'), ""},
      {a98 + ae + "b", "", a98 + ae, ""},       // the character ends at byte 100
      {a99 + ae, "", a99, ""},                  // the character would straddle byte 100
      {a99 + " " + "rest", "", a99 + " ", ""},  // no second trim after the cut
      {"f", " jane@example.com ", "f", "jane@example.com"},
      {"f", "Jane Doe <jane@example.com>", "f", "jane@example.com"},
      {"f", "\"Doe, Jane\" <jane@example.com>", "f", "jane@example.com"},
      {"f", "jane@example.com (Jane)", "f", "jane@example.com"},
      {"f", "\"jane doe\"@example.com", "f", "\"jane doe\"@example.com"},
  };
  for (const auto& c : cases) {
    Fields f{{"message", "hi"}, {"_gw_form", c.form}, {"_gw_reply", c.reply}};
    auto got = HardenFields(f);
    ASSERT_TRUE(got.has_value()) << c.form << " / " << c.reply << ": " << got.error().text();
    EXPECT_EQ(got->FormID, c.wantForm);
    EXPECT_EQ(got->ReplyTo, c.wantReply);
    EXPECT_EQ(got->Fields, (Fields{{"message", "hi"}}));
  }
}

// The reply address becomes a recipient and a header: bounded to what a mail path can carry,
// and free of every control character, not only CR and LF.
TEST(HardenFields, ReplyAddressBounds) {
  const std::string local64(64, 'l');
  // 64 + 1 + 189 = 254 bytes, the largest address accepted; the next line adds one byte.
  const std::string at254 = local64 + "@" + std::string(189, 'd');
  const std::string at255 = local64 + "@" + std::string(190, 'd');
  struct Case {
    const char* name;
    std::string reply;
    std::string want;  // empty: refused
  };
  // The length limit applies to the bare address, so a 400-byte display name passes. The control
  // check runs over the whole reply before parsing, so a control character is refused even in a
  // display name that would be dropped anyway. The NUL row gives its length of 17 explicitly, as
  // the string would otherwise end at the NUL.
  const Case cases[] = {
      {"254 bytes", at254, at254},
      {"255 bytes", at255, ""},
      {"1 MiB", std::string(1 << 20, 'a') + "@example.com", ""},
      {"long display name, short address", std::string(400, 'N') + " <jane@example.com>",
       "jane@example.com"},
      {"255 bytes behind a display name", "Jane <" + at255 + ">", ""},
      {"tab in a quoted local part", "\"jane\tdoe\"@example.com", ""},
      {"tab before the angle address", "Jane\t<jane@example.com>", ""},
      {"NUL", std::string("jane\0@example.com", 17), ""},
      {"DEL", "ja\x7fne@example.com", ""},
      {"C1 control U+0080 in the name", "Ja\xc2\x80ne <jane@example.com>", ""},
      {"C1 control U+0085 in a quoted local part", "\"ja\xc2\x85ne\"@example.com", ""},
      {"C1 control U+009F in the domain", "jane@exam\xc2\x9fple.com", ""},
      {"line separator U+2028", "ja\xe2\x80\xa8ne@example.com", ""},
      {"paragraph separator U+2029", "Jane\xe2\x80\xa9 <jane@example.com>", ""},
      {"letters beyond ASCII", "J\xc3\xb6rg <j\xc3\xb6rg@example.com>", "j\xc3\xb6rg@example.com"},
  };
  for (const auto& c : cases) {
    auto got = HardenFields(Fields{{"message", "hi"}, {"_gw_reply", c.reply}});
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name << ": " << got->ReplyTo;
      EXPECT_EQ(got.error().text(), "eingabe abgelehnt: ungültige antwortadresse") << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->ReplyTo, c.want) << c.name;
  }
}

TEST(HardenFields, ValuesBecomeValidUTF8WithoutNUL) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string in, want;
  };
  // Each invalid byte is replaced on its own, so the three bytes of the encoded surrogate give
  // three U+FFFD. Some literals are split because a following b or e would be read as another
  // digit of the hex escape.
  const Case cases[] = {
      {"plain text\nwith lines", "plain text\nwith lines"},
      {"Gr\xc3\xbc\xc3\x9f"
       "e",
       "Gr\xc3\xbc\xc3\x9f"
       "e"},
      {"a\xff"
       "b",
       "a" + fffd + "b"},
      {"a\xc3", "a" + fffd},  // cut-off sequence
      {"a\xed\xa0\x80"
       "b",
       "a" + fffd + fffd + fffd + "b"},  // encoded surrogate
      {std::string("a\0b", 3), "a" + fffd + "b"},
      {std::string("\0", 1), fffd},
      {std::string("\xc3\xa4\0", 3), "\xc3\xa4" + fffd},
  };
  for (const auto& c : cases) {
    auto got = HardenFields({{"message", c.in}});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Fields.at("message"), c.want);
  }
}

TEST(HardenFields, LimitsApplyBeforeReplacement) {
  const std::string bad(5000, '\xff');  // grows to 15000 bytes once replaced
  // Four values make 20000 posted bytes, just within the sum limit. Cleaned they take 60000, so
  // limits measured after the replacement would refuse this post.
  auto got = HardenFields({{"a", bad}, {"b", bad}, {"c", bad}, {"d", bad}});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->Fields.at("a").size(), 15000u);
}

}  // namespace
}  // namespace pipeline
