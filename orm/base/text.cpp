/*
 * Decodes, checks and encodes UTF-8 through utf8proc and builds quoted text on top of that.
 * decodeRune is the shared step: the validity check and quote both walk a string with it, and it
 * moves their index. quote then asks isPrint whether a decoded character may stand as it is or
 * must be escaped. Splitting is separate and works on bytes. There is no shared state.
 */
#include "orm/base/text.h"

#include <fmt/format.h>
#include <utf8proc.h>

namespace orm {

// The index moves by at least one even on a bad byte, so a caller's loop always ends. Callers keep
// i below s.size().
int32_t decodeRune(std::string_view s, size_t& i) {
  utf8proc_int32_t r = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &r);
  if (n <= 0 || r < 0) {
    ++i;
    return -1;
  }
  i += static_cast<size_t>(n);
  return r;
}

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80)
      ++i;
    else if (decodeRune(s, i) < 0)
      return false;
  }
  return true;
}

void appendRune(std::string& out, char32_t r) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// The ASCII space is let through first because its category, ZS, is refused below; a no-break
// space (U+00A0) is therefore not printable.
bool isPrint(int32_t r) {
  if (r == ' ') return true;
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

// The pieces are views into s, so its bytes must outlive them. "a,,b" gives "a", "" and "b"; an
// empty s gives one empty piece.
std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
      }
      if (c < 0x20 || c == 0x7f)
        out += fmt::format("\\x{:02x}", c);
      else
        out.push_back(static_cast<char>(c));
      continue;
    }
    // start marks the sequence so that a printable character is copied with its original bytes. A
    // bad byte moves i by one only, so c is exactly the byte to show: 0xff becomes \xff.
    size_t start = i;
    int32_t r = decodeRune(s, i);
    if (r < 0) {
      out += fmt::format("\\x{:02x}", c);
    } else if (isPrint(r)) {
      out.append(s.substr(start, i - start));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out += fmt::format("\\U{:08x}", r);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace orm
