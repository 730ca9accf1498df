/*
 * Covers the group table and the three steps built on it: normalising, validating and expanding
 * entries. The expected sizes are fixed numbers, so a change to a group's members has to be made
 * here as well.
 */
#include "internal/geo/geo.h"

#include <gtest/gtest.h>

namespace geo {
namespace {

using Codes = std::unordered_set<std::string>;

TEST(RegionGroups, Members) {
  const auto& g = RegionGroups();
  ASSERT_EQ(g.size(), 4u);
  EXPECT_EQ(g.at("EU").size(), 27u);
  EXPECT_EQ(g.at("EEA").size(), 30u);
  EXPECT_EQ(g.at("EUROPE").size(), 55u);
  EXPECT_EQ(g.at("DACH"), (std::vector<std::string>{"DE", "AT", "CH"}));
  EXPECT_EQ(g.at("EU").front(), "AT");
  EXPECT_EQ(g.at("EU").back(), "SK");
  EXPECT_EQ(g.at("EEA").back(), "NO");
  EXPECT_EQ(g.at("EUROPE").back(), "XK");
  // Each larger group starts with the smaller one.
  EXPECT_TRUE(std::equal(g.at("EU").begin(), g.at("EU").end(), g.at("EEA").begin()));
  EXPECT_TRUE(std::equal(g.at("EEA").begin(), g.at("EEA").end(), g.at("EUROPE").begin()));
}

TEST(Normalize, TrimsAndUpperCases) {
  EXPECT_EQ(Normalize("  de\t"), "DE");
  // The literal is split because "e" is a hex digit and would otherwise be read as part of the
  // escape before it.
  EXPECT_EQ(Normalize("\xc2\xa0"
                      "eu\xe3\x80\x80"),
            "EU");  // no-break and ideographic space
  EXPECT_EQ(Normalize("Dach"), "DACH");
}

TEST(ValidEntry, Table) {
  struct Case {
    std::string entry;
    bool want;
  };
  const Case cases[] = {
      {"DE", true},
      {" de ", true},
      {"  europe ", true},
      {"Dach", true},
      {"EEA", true},
      {"1A", false},
      {"D", false},
      {"DEU", false},
      {"", false},
      {"   ", false},
      {"D-", false},
      {"\xc3\xa4"
       "a",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidEntry(c.entry), c.want) << c.entry;
  EXPECT_TRUE(IsRegion(" eu "));
  EXPECT_FALSE(IsRegion("DE"));
}

TEST(Expand, Table) {
  // "dach" adds three codes, while the empty entry and "germany" add none. "1a" comes through as
  // "1A" although ValidEntry refuses it, since Expand checks only the length.
  EXPECT_EQ(Expand({"fr", "  dach ", "", "1a", "germany"}), (Codes{"FR", "DE", "AT", "CH", "1A"}));
  EXPECT_EQ(Expand({}), Codes{});
  Codes eu = Expand({"EU"});
  EXPECT_EQ(eu.size(), 27u);
  EXPECT_TRUE(eu.contains("DE") && eu.contains("FR"));
  EXPECT_FALSE(eu.contains("CH"));
  // The 27 EU codes and DE are already among the 55 of EUROPE.
  EXPECT_EQ(Expand({"europe", "EU", "de"}).size(), 55u) << "repeats collapse";
}

}  // namespace
}  // namespace geo
