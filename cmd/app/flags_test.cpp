/*
 * Runs ParseFlags over two tables: command lines that let the program go on, compared field by
 * field, and ones that stop it, compared by exit code and message.
 */
#include "cmd/app/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The vector lives until ParseFlags returns, which is long enough because the outcome owns its
// strings.
FlagOutcome parse(std::vector<std::string> args) { return ParseFlags("pelorin", args); }

TEST(Flags, AcceptsTheUsualForms) {
  struct Case {
    std::vector<std::string> args;
    // Fields not named in a case keep their defaults, so each row also proves that no other flag
    // was touched.
    Flags want;
  } cases[] = {
      {{}, {}},
      {{"-debug"}, {.debug = true}},
      {{"--demo", "-version"}, {.demo = true, .version = true}},
      {{"-debug=false", "-demo=1"}, {.demo = true}},
      {{"-config", "/etc/p.json", "--data=/srv/d"}, {.config = "/etc/p.json", .data = "/srv/d"}},
      {{"-data", "-debug"}, {.data = "-debug"}},       // a text flag takes the next argument
      {{"-debug", "rest", "-demo"}, {.debug = true}},  // parsing ends at the first non-flag
      {{"--", "-demo"}, {}},
      {{"-data="}, {}},
  };
  for (const auto& tc : cases) {
    auto got = parse(tc.args);
    // Must be an ASSERT, as the lines below dereference the optional.
    ASSERT_TRUE(got.flags) << ::testing::PrintToString(tc.args) << ": " << got.message;
    EXPECT_EQ(got.flags->config, tc.want.config);
    EXPECT_EQ(got.flags->data, tc.want.data);
    EXPECT_EQ(got.flags->debug, tc.want.debug);
    EXPECT_EQ(got.flags->demo, tc.want.demo);
    EXPECT_EQ(got.flags->version, tc.want.version);
  }
}

TEST(Flags, StopsWithUsage) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string firstLine;
  } cases[] = {
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-debug=maybe"}, 2, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"-config"}, 2, "flag needs an argument: -config"},
      {{"---x"}, 2, "bad flag syntax: ---x"},
      {{"-h"}, 0, "Usage of pelorin:"},
      {{"--help"}, 0, "Usage of pelorin:"},
  };
  for (const auto& tc : cases) {
    auto got = parse(tc.args);
    EXPECT_FALSE(got.flags);
    EXPECT_EQ(got.exitCode, tc.code);
    // The added newline makes the whole first line match, not just its beginning.
    EXPECT_THAT(got.message, StartsWith(tc.firstLine + "\n"));
    // Every stop must carry the usage, where a text flag shows "string" after its name and a
    // switch shows nothing.
    EXPECT_THAT(
        got.message,
        HasSubstr("  -config string\n    \tPfad zur config.json (Default: im Datenverzeichnis)\n"));
    EXPECT_THAT(got.message, HasSubstr("  -version\n    \tVersion ausgeben und beenden\n"));
  }
}

}  // namespace
}  // namespace app
