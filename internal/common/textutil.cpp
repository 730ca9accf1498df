#include "internal/common/textutil.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <iterator>

#include "orm/base/text.h"

namespace common {

std::string_view BoundedText(std::string_view text, std::string& buffer, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t cut = max;
  // Back to the start of the sequence the cut would split (at most three continuation bytes).
  for (std::size_t back = 0;
       back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back)
    --cut;
  buffer.assign(text.substr(0, cut));
  fmt::format_to(std::back_inserter(buffer), "…(+{} bytes)", text.size() - cut);
  return buffer;
}

std::string BoundedText(std::string_view text) {
  std::string buffer;
  return std::string(BoundedText(text, buffer));
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// Length of the white space that starts s (0 when none).
size_t leadingSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t next = i;
    int32_t r = orm::decodeRune(s, next);
    if (r < 0 || !IsSpace(static_cast<char32_t>(r))) break;
    i = next;
  }
  return i;
}

// Start of the white space that ends s (s.size() when none). Steps back over one UTF-8
// sequence at a time; a multi-byte space is at most three bytes long.
size_t trailingSpaceStart(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    size_t next = start;
    int32_t r = orm::decodeRune(s, next);
    if (r < 0 || next != end || !IsSpace(static_cast<char32_t>(r))) break;
    end = start;
  }
  return end;
}

template <bool upper>
std::string mapCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // A run of ASCII goes in at once and is mapped in place.
    size_t run = i;
    while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80) ++run;
    if (run > i) {
      size_t from = out.size();
      out.append(s.substr(i, run - i));
      for (size_t k = from; k < out.size(); ++k) {
        char& c = out[k];
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      i = run;
      if (i == s.size()) break;
    }
    int32_t r = orm::decodeRune(s, i);
    if (r < 0) r = 0xFFFD;
    orm::appendRune(out, static_cast<char32_t>(upper ? utf8proc_toupper(r) : utf8proc_tolower(r)));
  }
  return out;
}

}  // namespace

std::string ToUpper(std::string_view s) { return mapCase<true>(s); }
std::string ToLower(std::string_view s) { return mapCase<false>(s); }

std::string_view TrimSpace(std::string_view s) {
  s.remove_prefix(leadingSpace(s));
  s.remove_suffix(s.size() - trailingSpaceStart(s));
  return s;
}

std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

std::string_view TrimChars(std::string_view s, std::string_view set) {
  auto b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(set) - b + 1);
}

std::vector<std::string_view> SplitList(std::string_view s, char sep, std::string_view blanks) {
  std::vector<std::string_view> out;
  if (s.empty()) return out;
  for (std::string_view item : orm::splitOn(s, sep)) out.push_back(TrimChars(item, blanks));
  if (s.back() == sep) out.pop_back();
  return out;
}

}  // namespace common
