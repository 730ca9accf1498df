/*
 * Parses, prints and matches IP addresses and CIDR networks on one 128-bit integer. inet_pton
 * reads the text, byte loops turn its network order into a number, and the printers shift the
 * parts back out. Prefix clears the host bits when it is built, so Contains need only mask the
 * candidate and compare.
 */
#include "internal/common/ipaddr.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

namespace common {

namespace {

// The top bits of a width-bit number set: mask(24, 32) is 0xFFFFFF00. The special cases for width
// 128 and for bits 0 avoid a shift by 128, which is undefined. bits must not exceed width.
uint128 mask(int bits, int width) {
  if (bits <= 0) return 0;
  uint128 all = width == 128 ? ~uint128{0} : (uint128{1} << width) - 1;
  return all & ~((uint128{1} << (width - bits)) - 1);
}

std::string dotted(uint32_t v) {
  return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

std::string ipv6Text(uint128 v) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(v >> (112 - 16 * i));
  // The longest run of two or more zero groups (the first of equals) becomes "::".
  int bestAt = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) bestAt = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out += "::";
      // The loop's own ++i takes the last step past the run.
      i += bestLen - 1;
      continue;
    }
    // After "::" no further colon is due.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

}  // namespace

std::string IP::String() const {
  if (is4_) return dotted(value4());
  if (is4In6()) return "::ffff:" + dotted(static_cast<uint32_t>(value_));
  return ipv6Text(value_);
}

std::optional<IP> ParseIP(std::string_view text) {
  char buf[64];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  unsigned char raw[16];
  // glibc refuses leading zeros in IPv4 octets and zones in IPv6 text.
  if (inet_pton(AF_INET, buf, raw) == 1) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | raw[i];
    return IP::v4(v);
  }
  if (inet_pton(AF_INET6, buf, raw) == 1) {
    uint128 v = 0;
    for (int i = 0; i < 16; ++i) v = v << 8 | raw[i];
    return IP::v6(v);
  }
  return std::nullopt;
}

Prefix::Prefix(IP addr, int bits)
    : addr_(addr.is4() ? IP::v4(static_cast<uint32_t>(addr.value4() & mask(bits, 32)))
                       : IP::v6(addr.value6() & mask(bits, 128))),
      bits_(bits) {}

bool Prefix::Contains(const IP& ip) const {
  // A mapped ::ffff:a.b.c.d counts as IPv6 here, so callers unmap it before asking about an IPv4
  // network.
  if (ip.is4() != addr_.is4()) return false;
  int width = ip.is4() ? 32 : 128;
  return (ip.value6() & mask(bits_, width)) == addr_.value6();
}

std::string Prefix::String() const { return fmt::format("{}/{}", addr_.String(), bits_); }

std::optional<Prefix> ParsePrefix(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  // Three digits at most keep bits far from overflow.
  if (!ip || len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > (ip->is4() ? 32 : 128)) return std::nullopt;
  // The first 96 bits are the fixed ::ffff: part, so /120 becomes /24. A shorter length covers
  // more than the mapped range and stays IPv6.
  if (ip->is4In6() && bits >= 96) return Prefix(ip->unmap(), bits - 96);
  return Prefix(*ip, bits);
}

}  // namespace common
