/*
 * Makes, prints, parses and stores 16-byte ids. newIDAt joins a timestamp with random bytes,
 * String and ParseID convert to and from the 36-character text, and Value and Scan carry that text
 * across the database boundary, with the zero ID standing for NULL.
 */
#include "orm/base/id.h"

#include <cstring>

#include "orm/base/clock.h"
#include "orm/base/hex.h"
#include "orm/base/random.h"
#include "orm/base/text.h"

namespace orm {

namespace {}  // namespace

ID newIDAt(int64_t ms) {
  ID id;
  // Most significant byte first, so comparing bytes or text orders ids by time.
  for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  secureRandom(id.bytes.data() + 6, 10);
  // Must follow the random fill, which it partly overwrites: version 7 goes into the high half of
  // byte 6, the variant bits 10 to the top of byte 8.
  id.bytes[6] = (id.bytes[6] & 0x0F) | 0x70;
  id.bytes[8] = (id.bytes[8] & 0x3F) | 0x80;
  return id;
}

ID NewID() { return newIDAt(Time::fromSys(std::chrono::system_clock::now()).unixMilli()); }

bool ID::IsZero() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

std::string ID::String() const {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Puts the dashes at text positions 8, 13, 18 and 23, where ParseID expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    appendHexByte(out, bytes[i]);
  }
  return out;
}

Result<ID> ParseID(std::string_view s) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')
    return failf("orm: ungültige ID {}", quote(s));
  ID id;
  size_t b = 0;
  // Walks the 32 digits as one hex string, like a decoder over the joined groups would.
  std::string digits;
  digits.reserve(32);
  for (size_t i = 0; i < 36; ++i)
    if (i != 8 && i != 13 && i != 18 && i != 23) digits.push_back(s[i]);
  for (size_t i = 0; i < 32; i += 2) {
    int hi = hexValue(digits[i]), lo = hexValue(digits[i + 1]);
    if (hi < 0 || lo < 0) {
      // Reports the first bad digit of the pair.
      size_t at = hi < 0 ? i : i + 1;
      unsigned char c = static_cast<unsigned char>(digits[at]);
      Error cause(c >= 0x20 && c < 0x7f ? fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'",
                                                      c, static_cast<char>(c))
                                        : fmt::format("encoding/hex: invalid byte: U+{:04X}", c));
      return fail(wrapf(cause, "orm: ungültige ID {}: {}", quote(s), cause.text()));
    }
    id.bytes[b++] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

orm::Value ID::Value() const {
  if (IsZero()) return Null{};
  return String();
}

Status ID::Scan(const orm::Value& v) {
  if (isNull(v)) {
    *this = ID{};
    return {};
  }
  std::string_view text;
  if (auto* s = std::get_if<std::string>(&v)) {
    text = *s;
  } else if (auto* b = std::get_if<Bytes>(&v)) {
    text = std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  } else {
    return failf("orm: kann {} nicht in orm.ID lesen", typeName(v));
  }
  // Parsed into a local first, so a failed Scan leaves the old value in place.
  auto id = ParseID(text);
  if (!id) return fail(id.error());
  *this = *id;
  return {};
}

}  // namespace orm
