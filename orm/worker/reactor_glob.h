#pragma once
// Path-style glob over event names: "*" matches any run of characters other than "/", "?" one
// such character, "[...]" one character of a class ("[^...]" negated, "a-z" ranges), and a
// backslash takes the next character literally.

#include <string_view>

namespace orm {

// Whether name matches pattern; a malformed pattern matches nothing.
bool globMatch(std::string_view pattern, std::string_view name);

}  // namespace orm
