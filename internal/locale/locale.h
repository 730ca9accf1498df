#pragma once
// Chooses per call whether a console or log text is written in German or English.

#include <string_view>

namespace locale {

// True when the first non-empty one of LC_ALL, LC_MESSAGES and LANG begins with "de" in either
// letter case. The environment is read on every call, so a changed locale takes effect at once.
bool German();

// The German text when German() holds, else the English one. Returns one of its arguments, so
// both must outlive the result (string literals in practice).
std::string_view T(std::string_view de, std::string_view en);

}  // namespace locale
