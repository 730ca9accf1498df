#include "internal/common/textutil.h"

#include <gtest/gtest.h>

#include <vector>

namespace common {
namespace {

TEST(TrimSpace, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xc2\xa0x\xc2\x85", "x"},          // no-break space, NEL
      {"\xe2\x80\x83x\xe3\x80\x80", "x"},  // em space, ideographic space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero-width space is not white space
      {"x\xff ", "x\xff"},                 // invalid bytes are not white space
      {" \xc3\xa4 ", "\xc3\xa4"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(CaseMapping, Table) {
  EXPECT_EQ(ToUpper("de-ch \xc3\xa4\xc3\xb6\xc3\xbc"), "DE-CH \xc3\x84\xc3\x96\xc3\x9c");
  EXPECT_EQ(ToLower("HTTPS://\xc3\x84 X"), "https://\xc3\xa4 x");
  EXPECT_EQ(ToLower("a\xff"), "a\xef\xbf\xbd");
}

// The forwarded chain and Accept-Encoding rely on this shape: an empty entry in the middle or
// at the start is an entry (it is not a trusted address), a trailing separator adds none.
TEST(SplitList, KeepsEmptyItemsButNoneAfterALastSeparator) {
  struct Case {
    std::string_view in, blanks;
    std::vector<std::string_view> want;
  } cases[] = {
      {"", " \t", {}},
      {"a", " \t", {"a"}},
      {" a ,\tb\t, c", " \t", {"a", "b", "c"}},
      {",a", " \t", {"", "a"}},
      {"a,,b", " \t", {"a", "", "b"}},
      {"a,", " \t", {"a"}},
      {"a, ", " \t", {"a", ""}},
      {"a,,", " \t", {"a", ""}},
      {",", " \t", {""}},
      {" a\n, b ", " ", {"a\n", "b"}},
      {" a , b", "", {" a ", " b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitList(c.in, ',', c.blanks), c.want) << c.in;
  EXPECT_EQ(TrimChars("<a@b>\r\n", " \t<>\r\n"), "a@b");
  EXPECT_EQ(TrimChars(" <> ", " <>"), "");
  EXPECT_EQ(TrimChars(" a ", ""), " a ");
}

}  // namespace
}  // namespace common
