/*
 * Pins down ParseAddress with two tables: inputs it must accept, with the exact name and address
 * expected, and inputs it must refuse, with the exact error text. Each test walks its table,
 * parses one input per row and prints that input on a failure, so the row can be found. Error
 * texts are compared whole, so a mere change of wording in the parser fails here too.
 */
#include "internal/common/mailaddr.h"

#include <gtest/gtest.h>

namespace common {
namespace {

// name is empty where the input carries neither a display name nor a trailing comment that names
// the person.
struct Accepted {
  std::string input, name, address;
};

TEST(ParseAddress, Accepts) {
  const Accepted cases[] = {
      {"jane@example.com", "", "jane@example.com"},
      {"  jane@example.com\t", "", "jane@example.com"},
      {"Jane Doe <jane@example.com>", "Jane Doe", "jane@example.com"},
      {"<jane@example.com>", "", "jane@example.com"},
      {"\"Doe, Jane\" <jane@example.com>", "Doe, Jane", "jane@example.com"},
      {"\"Jane \\\"JD\\\" Doe\" <jane@example.com>", "Jane \"JD\" Doe", "jane@example.com"},
      {"Dr. J. Doe <jane@example.com>", "Dr. J. Doe", "jane@example.com"},
      {"jane@example.com (Jane Doe)", "Jane Doe", "jane@example.com"},
      {"Jane (work) <jane@example.com> (the office)", "Jane", "jane@example.com"},
      {"first.last+tag@sub.example.co.uk", "", "first.last+tag@sub.example.co.uk"},
      {"!#$%&'*+-/=?^_`{|}~@example.com", "", "!#$%&'*+-/=?^_`{|}~@example.com"},
      // Quoted local parts keep their quotes when they are needed, and lose them otherwise.
      {"\"john doe\"@example.com", "", "\"john doe\"@example.com"},
      {"\"john.doe\"@example.com", "", "john.doe@example.com"},
      {"\"john..doe\"@example.com", "", "\"john..doe\"@example.com"},
      {"\"a\\\"b\"@example.com", "", "\"a\\\"b\"@example.com"},
      {"jane@[192.0.2.1]", "", "jane@[192.0.2.1]"},
      {"jane@[2001:db8::1]", "", "jane@[2001:db8::1]"},
      {"jürgen@bücher.example", "", "jürgen@bücher.example"},
      {"Jürgen Müller <j@example.com>", "Jürgen Müller", "j@example.com"},
      {"=?utf-8?q?J=C3=BCrgen?= <j@example.com>", "=?utf-8?q?J=C3=BCrgen?=", "j@example.com"},
      {"team: jane@example.com;", "", "jane@example.com"},
      {"team: Jane <jane@example.com>; (end)", "Jane", "jane@example.com"},
  };
  for (const auto& c : cases) {
    auto got = ParseAddress(c.input);
    // Must be an ASSERT: it leaves the test before got is dereferenced without a value, at the
    // price of skipping the remaining rows. The message reads got.error() only when the check
    // fails, so only when there is an error.
    ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().text();
    // EXPECT lets a wrong name and a wrong address of the same row both be reported.
    EXPECT_EQ(got->Name, c.name) << c.input;
    EXPECT_EQ(got->Address, c.address) << c.input;
  }
}

struct Refused {
  std::string input, error;
};

TEST(ParseAddress, Refuses) {
  // Near twins differ in where parsing stops: "Jane <jane@" ends right after the '@' and has no
  // domain, whereas in "Jane <jane@>" a '>' stands where the domain should start, hence "invalid
  // string". Unparsed rest is quoted with escapes, so a line break in the input shows as \r\n in
  // the error. In "\xffne" the 'n' ends the hex escape; a following hex digit would be read as
  // part of it.
  const Refused cases[] = {
      {"", "mail: no address"},
      {"   ", "mail: no address"},
      {"jane", "mail: missing '@' or angle-addr"},
      {"jane.example.com", "mail: missing '@' or angle-addr"},
      {"Jane Doe", "mail: no angle-addr"},
      {"Jane <jane@example.com", "mail: unclosed angle-addr"},
      {"Jane <jane>", "mail: missing @ in addr-spec"},
      {"Jane <@example.com>", "mail: invalid string"},
      {"Jane <jane@>", "mail: invalid string"},
      {"Jane <jane@", "mail: no domain in addr-spec"},
      {"Jane <.jane@example.com>", "mail: leading dot in atom"},
      {"Jane <ja..ne@example.com>", "mail: double dot in atom"},
      {"Jane <jane.@example.com>", "mail: trailing dot in atom"},
      {"Jane <jane@example..com>", "mail: double dot in atom"},
      {"a@example.com, b@example.com", "mail: expected single address, got \", b@example.com\""},
      {"a@example.com b@example.com", "mail: expected single address, got \"b@example.com\""},
      {"team:;", "mail: empty group"},
      {"team: a@example.com, b@example.com;", "mail: group with multiple addresses"},
      {"team: a@example.com", "mail: expected comma"},
      {"jane@example.com (unclosed", "mail: misformatted parenthetical comment"},
      {"\"jane@example.com", "mail: missing word in phrase: mail: unclosed quoted-string"},
      {"<\"\"@example.com>", "mail: empty quoted-string in addr-spec"},
      // A failed bare addr-spec is read again as a display name, whose error then stands.
      {"\"\"@example.com", "mail: missing '@' or angle-addr"},
      {"<\"a\rb\"@example.com>", "mail: bad character in quoted-string: \"\\r\""},
      {"jane@example.com\r\nBcc: x@example.com",
       "mail: expected single address, got \"\\r\\nBcc: x@example.com\""},
      {"<jane@[not an ip]>", "mail: bad character in domain-literal: \" \""},
      {"<jane@[300.1.1.1]>", "mail: invalid IP address in domain-literal: \"300.1.1.1\""},
      {"<jane@[192.0.2.1", "mail: unclosed domain-literal"},
      {"jane@[192.0.2.1]x", "mail: expected single address, got \"x\""},
      {"<ja\xffne@example.com>", "mail: invalid utf-8 in address: \"ja\\xffne@example.com>\""},
  };
  for (const auto& c : cases) {
    auto got = ParseAddress(c.input);
    // The mirror of the check above: got->Address is read only when a value came back, and error()
    // below only when none did.
    ASSERT_FALSE(got.has_value()) << c.input << " gave " << got->Address;
    EXPECT_EQ(got.error().text(), c.error) << c.input;
  }
}

}  // namespace
}  // namespace common
