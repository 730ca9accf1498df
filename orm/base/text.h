#pragma once
// Go-style text helpers shared by every error text: %q quoting.

#include <string>
#include <string_view>
#include <vector>

namespace orm {

// Go's %q: double quotes, backslash escapes for quotes, backslashes, control and
// non-printable characters; invalid UTF-8 bytes as \xNN.
std::string quote(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i, or -1 (and i+1)
// for an invalid byte.
int32_t decodeRune(std::string_view s, size_t& i);
// Whether s is valid UTF-8 throughout.
bool isValidUTF8(std::string_view s);
void appendRune(std::string& out, char32_t r);
// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(int32_t r);

// s cut at every sep, empty pieces included: always one piece more than there are separators.
std::vector<std::string_view> splitOn(std::string_view s, char sep);

}  // namespace orm
