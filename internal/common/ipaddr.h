#pragma once
// IP addresses and CIDR prefixes as values: parsed once, compared as numbers, written in their
// canonical text (dotted IPv4; RFC 5952 IPv6, lower case, longest zero run shortened).

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace common {

using uint128 = unsigned __int128;

class IP {
 public:
  static IP v4(uint32_t value) { return IP(true, value); }
  static IP v6(uint128 value) { return IP(false, value); }

  bool is4() const { return is4_; }
  // IPv6 of the form ::ffff:a.b.c.d.
  bool is4In6() const { return !is4_ && (value_ >> 32) == 0xFFFF; }
  // The IPv4 address an IPv4-mapped IPv6 address stands for; any other address unchanged.
  IP unmap() const { return is4In6() ? v4(static_cast<uint32_t>(value_)) : *this; }
  uint32_t value4() const { return static_cast<uint32_t>(value_); }
  uint128 value6() const { return value_; }

  std::string String() const;

  friend bool operator==(const IP&, const IP&) = default;

 private:
  IP(bool is4, uint128 value) : is4_(is4), value_(value) {}
  bool is4_;
  uint128 value_;
};

struct IPHash {
  size_t operator()(const IP& ip) const {
    uint128 v = ip.value6();
    return std::hash<uint64_t>{}(static_cast<uint64_t>(v) ^ static_cast<uint64_t>(v >> 64) * 31 ^
                                 (ip.is4() ? 0x9E3779B97F4A7C15ull : 0));
  }
};

// Dotted IPv4 or IPv6 text (no zone); nothing for anything else.
std::optional<IP> ParseIP(std::string_view text);

// A network: its address with the host bits cleared, and the prefix length.
class Prefix {
 public:
  Prefix(IP addr, int bits);
  const IP& addr() const { return addr_; }
  int bits() const { return bits_; }
  bool Contains(const IP& ip) const;
  std::string String() const;  // as in 192.0.2.0/24

 private:
  IP addr_;
  int bits_;
};

// "address/length". An IPv4-mapped IPv6 network of length 96 or more becomes the IPv4 network
// it stands for, so that it matches the clients that are compared as IPv4.
std::optional<Prefix> ParsePrefix(std::string_view text);

}  // namespace common
