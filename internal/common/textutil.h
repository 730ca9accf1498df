#pragma once
// Unicode-aware text helpers for outside input: trimming treats every White_Space character
// alike, not only ASCII blanks; case mapping maps each character by its simple mapping.

#include <string>
#include <string_view>
#include <vector>

namespace common {

// The White_Space characters (tab, line feed, vertical tab, form feed, carriage return, blank,
// NEL, no-break space and the wider Unicode spaces).
bool IsSpace(char32_t r);

// s without white space at either end; invalid UTF-8 counts as not white space.
std::string_view TrimSpace(std::string_view s);

// s with every character mapped to upper or lower case; invalid UTF-8 becomes U+FFFD.
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);

// s without the characters of set at either end: for formats that name their own blanks.
std::string_view TrimChars(std::string_view s, std::string_view set);

// The items of a list separated by sep, each trimmed of the characters in blanks. Empty items
// stay ("a,,b" gives a, "", b), but a separator at the very end adds none and empty text gives
// none.
std::vector<std::string_view> SplitList(std::string_view s, char sep, std::string_view blanks);

// A list of texts as log lines show one: "[a b c]", "[]" when empty.
std::string ListText(const std::vector<std::string>& items);

}  // namespace common
