/*
 * Runs ScoreFields over a table of submissions and compares score and reasons with the expected
 * ones. The rows sit on both sides of the rules' limits, and the last one makes all four rules
 * fire at once.
 */
#include "internal/pipeline/spam.h"

#include <gtest/gtest.h>

namespace pipeline {
namespace {

using Reasons = std::vector<std::string>;

TEST(ScoreFields, Table) {
  // Over 60 bytes and mostly lower case, so neither the short-text rule nor the capitals rule
  // fires on rows that start with it.
  const std::string longText =
      "Guten Tag, ich interessiere mich für Ihr Angebot und bitte um einen Rückruf. ";
  struct Case {
    std::string name;
    std::map<std::string, std::string> fields;
    int score;
    std::optional<Reasons> reasons;
  };
  // ScoreFields adds a newline to each value, so 39 letters make the 40 bytes that are still too
  // short for the capitals rule, and 40 letters make 41. In the last row three links give 4, one
  // phrase 3, capitals 2 and the short text with a link 2, together 11.
  const Case cases[] = {
      {"clean", {{"message", longText}, {"name", "Jana"}}, 0, std::nullopt},
      {"one link in a long text",
       {{"message", longText + "https://example.com/produkt"}},
       0,
       std::nullopt},
      {"three links in a short text",
       {{"m", "http://a.example https://b.example http://c.example"}},
       6,
       Reasons{"mehrere links", "kurznachricht mit link"}},
      {"upper-case links count",
       {{"m", longText + "HTTPS://A.EXAMPLE Http://b.example"}},
       2,
       Reasons{"mehrere links"}},
      {"links across fields",
       {{"a", longText + "http://a.example"}, {"b", "http://b.example"}},
       2,
       Reasons{"mehrere links"}},
      {"two phrases in capitals, too short for the capitals rule",
       {{"m", "CASINO VIAGRA"}},
       6,
       Reasons{"spam-keywords"}},
      {"a phrase counts once, plurals match",
       {{"m", longText + "winner winners WINNER"}},
       3,
       Reasons{"spam-keywords"}},
      {"phrases with blanks",
       {{"m", longText + "Work From Home and earn money fast"}},
       6,
       Reasons{"spam-keywords"}},
      {"40 bytes of capitals", {{"m", std::string(39, 'A')}}, 0, std::nullopt},
      {"41 bytes of capitals",
       {{"m", std::string(40, 'A')}},
       2,
       Reasons{"ueberwiegend grossbuchstaben"}},
      {"non-ASCII capitals",
       {{"m", "ÄÖÜ ÄÖÜ ÄÖÜ ÄÖÜ ÄÖÜ ÄÖÜ ÄÖÜ ÄÖÜ äö"}},
       2,
       Reasons{"ueberwiegend grossbuchstaben"}},
      {"ratio at most 0.6",
       {{"m", "ABCDEFghij ABCDEFghij ABCDEFghij ABCDEFghij"}},
       0,
       std::nullopt},
      {"no letters", {{"m", std::string(60, '1')}}, 0, std::nullopt},
      {"short text with one link",
       {{"m", "see https://example.com"}},
       2,
       Reasons{"kurznachricht mit link"}},
      {"every rule",
       {{"m", "HTTP://A.DE HTTP://B.DE HTTP://C.DE CASINO"}},
       11,
       Reasons{"mehrere links", "spam-keywords", "ueberwiegend grossbuchstaben",
               "kurznachricht mit link"}},
  };
  for (const auto& c : cases) {
    ScoreResult r = ScoreFields(c.fields);
    EXPECT_EQ(r.Score, c.score) << c.name;
    // Compares the optionals themselves, so a row with nullopt also fails on a list that is
    // present but empty.
    EXPECT_EQ(r.Reasons, c.reasons) << c.name;
  }
}

}  // namespace
}  // namespace pipeline
