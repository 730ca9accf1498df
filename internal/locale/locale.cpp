#include "internal/locale/locale.h"

#include <cstdlib>

namespace locale {

namespace {

// ASCII letter match without regard to case; lower is a lower-case letter.
bool sameLetter(char c, char lower) { return c == lower || c == lower - ('a' - 'A'); }

}  // namespace

bool German() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') continue;
    return sameLetter(v[0], 'd') && sameLetter(v[1], 'e');
  }
  return false;
}

std::string_view T(std::string_view de, std::string_view en) { return German() ? de : en; }

}  // namespace locale
