/*
 * Pins the text, parsing and matching rules of IP and Prefix. The tables send text through a
 * parser and compare what String() prints, so a row checks both directions at once. The other
 * tests cover unmapping and the separation of IPv4 from IPv6.
 */
#include "internal/common/ipaddr.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(ParseIP, CanonicalText) {
  struct Case {
    std::string in, want;
    bool is4;
  };
  // Where in and want differ, the input is valid but not canonical: upper case, leading zeros, or
  // a mapped address in hex, where c000:0201 is 192.0.2.1.
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"::", "::", false},
      {"::1", "::1", false},
      {"2001:DB8::1", "2001:db8::1", false},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", false},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", false},       // the longer zero run is shortened
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},     // the first of equal runs
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1", false},  // a single zero stays
      {"fe80::", "fe80::", false},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", false},
      {"::FFFF:c000:0201", "::ffff:192.0.2.1", false},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->String(), c.want) << c.in;
    EXPECT_EQ(ip->is4(), c.is4) << c.in;
  }
}

TEST(ParseIP, Refuses) {
  // Near misses: stray blanks, too few or too many octets, an octet over 255, a leading zero, a
  // host name, a zone, a second "::", a group of five hex digits, a prefix length and brackets.
  for (std::string_view in :
       {"", " 192.0.2.1", "192.0.2.1 ", "192.0.2", "192.0.2.256", "192.0.2.01", "1.2.3.4.5",
        "example.com", "fe80::1%eth0", "2001:db8::1::2", "12345::", "::1/128", "[::1]"})
    EXPECT_FALSE(ParseIP(in).has_value()) << in;
}

TEST(IP, MappedAddressesUnmapToIPv4) {
  auto mapped = ParseIP("::ffff:198.51.100.7");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->is4In6());
  EXPECT_EQ(mapped->unmap(), *ParseIP("198.51.100.7"));
  // Here the bits above the low 32 are all zero, not 0xFFFF.
  EXPECT_FALSE(ParseIP("::198.51.100.7")->is4In6()) << "the deprecated compatible form is IPv6";
  EXPECT_EQ(ParseIP("2001:db8::1")->unmap(), *ParseIP("2001:db8::1"));
}

TEST(ParsePrefix, Table) {
  struct Case {
    std::string in, want;  // empty want: refused
  };
  const Case cases[] = {
      {"192.0.2.0/24", "192.0.2.0/24"},
      {"192.0.2.77/24", "192.0.2.0/24"},
      {"10.1.2.3/0", "0.0.0.0/0"},
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"2001:DB8:0:0:1::/48", "2001:db8::/48"},
      {"::/0", "::/0"},
      {"::ffff:192.0.2.0/120", "192.0.2.0/24"},
      {"10.0.0.0/33", ""},
      {"2001:db8::/129", ""},
      {"10.0.0.0/", ""},
      {"10.0.0.0", ""},
      {"10.0.0.0/-1", ""},
      {"10.0.0.0/+8", ""},
      {"10.0.0.0/8 ", ""},
      {"example.com/8", ""},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(p.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.in;
    EXPECT_EQ(p->String(), c.want) << c.in;
  }
}

TEST(Prefix, Contains) {
  auto net = *ParsePrefix("192.0.2.0/24");
  EXPECT_TRUE(net.Contains(*ParseIP("192.0.2.0")));
  EXPECT_TRUE(net.Contains(*ParseIP("192.0.2.255")));
  EXPECT_FALSE(net.Contains(*ParseIP("192.0.3.0")));
  EXPECT_FALSE(net.Contains(*ParseIP("::ffff:192.0.2.1"))) << "callers unmap first";
  // Length 0 masks everything away, yet the family must still agree.
  auto all4 = *ParsePrefix("0.0.0.0/0");
  EXPECT_TRUE(all4.Contains(*ParseIP("203.0.113.9")));
  EXPECT_FALSE(all4.Contains(*ParseIP("2001:db8::1")));
  // A /32 fixes the first two groups: ffff in the third is free, while db9 in the second is
  // outside.
  auto v6 = *ParsePrefix("2001:db8::/32");
  EXPECT_TRUE(v6.Contains(*ParseIP("2001:DB8:ffff::1")));
  EXPECT_FALSE(v6.Contains(*ParseIP("2001:db9::1")));
  EXPECT_TRUE(ParsePrefix("::/0")->Contains(*ParseIP("::1")));
}

}  // namespace
}  // namespace common
