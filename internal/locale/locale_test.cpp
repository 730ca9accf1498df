/*
 * Checks the order in which the locale variables decide and that nothing is cached between calls.
 * LocaleEnv changes the real process environment and puts the old values back when the test ends.
 */
#include "internal/locale/locale.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/locale/locale_testing.h"

namespace locale {
namespace {

using testsupport::LocaleEnv;

TEST(Locale, FirstNonEmptyVariableDecides) {
  using O = std::optional<std::string>;
  // An empty optional unsets the variable and "" sets it to nothing; both are passed over. "C" in
  // LC_ALL does decide, so a German LANG behind it is ignored.
  struct Case {
    O lcAll, lcMessages, lang;
    bool german;
  } cases[] = {
      {{}, {}, {}, false},
      {"", {}, "de_AT.UTF-8", true},
      {"C", {}, "de_DE.UTF-8", false},
      {{}, {}, "DE", true},
      {{}, {}, "De_ch", true},
      {{}, {}, "d", false},
      {{}, {}, "en_US.UTF-8", false},
      {"", "", "", false},
      {{}, "de_CH.UTF-8", "en_GB.UTF-8", true},
      {"en_US.UTF-8", "de_DE.UTF-8", "de_DE.UTF-8", false},
      {"", "", "de", true},
      {"POSIX", {}, {}, false},
  };
  LocaleEnv env;
  for (const auto& c : cases) {
    env.set(c.lcAll, c.lcMessages, c.lang);
    EXPECT_EQ(German(), c.german) << "LC_ALL=" << c.lcAll.value_or("<unset>")
                                  << " LC_MESSAGES=" << c.lcMessages.value_or("<unset>")
                                  << " LANG=" << c.lang.value_or("<unset>");
  }
}

TEST(Locale, EveryCallReadsTheEnvironmentAgain) {
  LocaleEnv env;
  env.set({}, {}, "de_DE.UTF-8");
  EXPECT_EQ(T("gestartet", "started"), "gestartet");
  env.set({}, {}, "en_US.UTF-8");
  EXPECT_EQ(T("gestartet", "started"), "started");
  // LC_ALL is read before LANG, so German wins although LANG stays English.
  env.set("de", {}, "en_US.UTF-8");
  EXPECT_EQ(T("gestartet", "started"), "gestartet");
}

}  // namespace
}  // namespace locale
