/*
 * Pins down the bit layout, ordering, text form, refusals and database conversion of ID. Tests
 * that depend on the time part pass a fixed time to newIDAt; the others use NewID or literal text.
 */
#include "orm/base/id.h"

#include <gtest/gtest.h>

#include <set>

namespace orm {
namespace {

TEST(ID, LayoutAtKnownTime) {
  // Repeated because the rest of the id is random: without the masks, a single run could still
  // show the right bits by chance.
  for (int i = 0; i < 50; ++i) {
    ID id = newIDAt(1700000000000);
    std::string s = id.String();
    // 1700000000000 is 0x018bcfe56800, the first twelve digits; the 7 after them is the version.
    EXPECT_EQ(s.substr(0, 15), "018bcfe5-6800-7");
    // Character 19 is the first digit of byte 8, whose top bits 10 leave only 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    EXPECT_EQ(id.bytes[6] >> 4, 7);
    EXPECT_EQ(id.bytes[8] >> 6, 2);
  }
}

TEST(ID, NewIDsDifferAndSortByMillisecond) {
  ID a = newIDAt(1000), b = newIDAt(1001);
  // The times differ in byte 5, ahead of the random bytes, so those cannot change the order.
  EXPECT_LT(a.String(), b.String());
  std::set<ID> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(NewID());
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(ID, TextRoundTrip) {
  // Upper-case input comes back in lower case, and the all-f text shows that version and variant
  // bits are not checked when parsing.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"018bcfe5-6800-7abc-9def-0123456789ab", "018bcfe5-6800-7abc-9def-0123456789ab"},
      {"018BCFE5-6800-7ABC-9DEF-0123456789AB", "018bcfe5-6800-7abc-9def-0123456789ab"},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", "ffffffff-ffff-ffff-ffff-ffffffffffff"},
  };
  for (const auto& c : cases) {
    auto id = ParseID(c.in);
    ASSERT_TRUE(id) << c.in;
    EXPECT_EQ(id->String(), c.out);
  }
  auto zero = ParseID("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->IsZero());
  EXPECT_EQ(ID{}.String(), "00000000-0000-0000-0000-000000000000");
}

TEST(ID, ParseRefusals) {
  // Too short, too long, a dash one place off, empty, and a bad digit in a well-formed shape; only
  // the last gets as far as the hex cause.
  struct Case {
    std::string in, err;
  } cases[] = {
      {std::string(35, 'a'), "orm: ungültige ID \"" + std::string(35, 'a') + "\""},
      {"018bcfe5-6800-7abc-9def-0123456789abc",
       "orm: ungültige ID \"018bcfe5-6800-7abc-9def-0123456789abc\""},
      {"018bcfe56-800-7abc-9def-0123456789ab",
       "orm: ungültige ID \"018bcfe56-800-7abc-9def-0123456789ab\""},
      {"", "orm: ungültige ID \"\""},
      {"018bcfe5-6800-7abc-9def-0123456789ag",
       "orm: ungültige ID \"018bcfe5-6800-7abc-9def-0123456789ag\": encoding/hex: invalid byte: "
       "U+0067 'g'"},
  };
  for (const auto& c : cases) {
    auto id = ParseID(c.in);
    ASSERT_FALSE(id) << c.in;
    EXPECT_EQ(id.error().text(), c.err);
  }
}

TEST(ID, ValueAndScan) {
  EXPECT_TRUE(isNull(ID{}.Value()));
  ID id = NewID();
  EXPECT_EQ(std::get<std::string>(id.Value()), id.String());

  ID back;
  ASSERT_TRUE(back.Scan(id.String()));
  EXPECT_EQ(back, id);
  ASSERT_TRUE(back.Scan(toBytes(id.String())));
  EXPECT_EQ(back, id);
  // back holds a real id at this point, so this shows that NULL overwrites it.
  ASSERT_TRUE(back.Scan(Null{}));
  EXPECT_TRUE(back.IsZero());

  auto st = back.Scan(int64_t{5});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "orm: kann int64 nicht in orm.ID lesen");
  st = back.Scan(std::string("nope"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "orm: ungültige ID \"nope\"");
}

}  // namespace
}  // namespace orm
