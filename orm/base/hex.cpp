/*
 * Turns bytes into hex text and single hex digits back into numbers.
 */
#include "orm/base/hex.h"

namespace orm {

void appendHexByte(std::string& out, unsigned char b, bool upper) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  // High half first: 0xe4 gives 'e', then '4'.
  out += digits[b >> 4];
  out += digits[b & 15];
}

std::string hexEncode(std::span<const unsigned char> bytes, bool upper) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) appendHexByte(out, b, upper);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Outside 0 to 15, so callers can test for a negative result.
  return -1;
}

}  // namespace orm
