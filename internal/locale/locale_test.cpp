#include "internal/locale/locale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace locale {
namespace {

// Sets the three locale variables for one test and restores what was there before.
class LocaleEnv {
 public:
  LocaleEnv() {
    for (int i = 0; i < 3; ++i) {
      const char* v = std::getenv(kNames[i]);
      if (v) saved_[i] = v;
    }
  }
  ~LocaleEnv() {
    for (int i = 0; i < 3; ++i) put(kNames[i], saved_[i]);
  }
  void set(std::optional<std::string> lcAll, std::optional<std::string> lcMessages,
           std::optional<std::string> lang) {
    put("LC_ALL", lcAll);
    put("LC_MESSAGES", lcMessages);
    put("LANG", lang);
  }

 private:
  static void put(const char* name, const std::optional<std::string>& v) {
    if (v)
      setenv(name, v->c_str(), 1);
    else
      unsetenv(name);
  }
  static constexpr const char* kNames[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::optional<std::string> saved_[3];
};

TEST(Locale, FirstNonEmptyVariableDecides) {
  using O = std::optional<std::string>;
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
  env.set("de", {}, "en_US.UTF-8");
  EXPECT_EQ(T("gestartet", "started"), "gestartet");
}

}  // namespace
}  // namespace locale
