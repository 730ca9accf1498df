#pragma once
// Unicode-aware text helpers for outside input: trimming treats every White_Space character
// alike, not only ASCII blanks; case mapping maps each character by its simple mapping.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// The most bytes of a text from outside (a client's value, a peer's answer) that a log line shows
// or a stored record keeps; what arrives can be far longer.
inline constexpr std::size_t kMaxTextBytes = 1024;

// text cut to max bytes (never inside a UTF-8 sequence) with "…(+N bytes)" in place of the N
// bytes left out, written to buffer; shorter text is given back unchanged.
std::string_view BoundedText(std::string_view text, std::string& buffer,
                             std::size_t max = kMaxTextBytes);
// The same as a text of its own.
std::string BoundedText(std::string_view text);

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
