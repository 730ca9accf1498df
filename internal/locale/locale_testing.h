#pragma once
// Test support: the locale variables set for one test.

#include <cstdlib>
#include <optional>
#include <string>

namespace locale::testsupport {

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

}  // namespace locale::testsupport
