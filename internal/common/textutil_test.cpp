#include "internal/common/textutil.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace common
