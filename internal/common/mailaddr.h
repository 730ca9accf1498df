#pragma once
// One e-mail address as RFC 5322 writes it (with UTF-8 allowed as in RFC 6532): a bare
// addr-spec, "Name <addr-spec>", an addr-spec followed by a comment naming the person, or a
// group holding exactly one mailbox. Every caller keeps only the address part.

#include <string>
#include <string_view>

#include "orm/base/error.h"

namespace common {

struct MailAddress {
  // The display name: a phrase with quotes removed and words joined by one blank, or the text
  // of a trailing comment. Encoded words are left as written.
  std::string Name;
  // local-part "@" domain. A quoted local part stays quoted when it is not a plain dot-atom
  // (so "john doe"@example.com keeps its quotes and the text stays one valid addr-spec), and
  // loses its redundant quotes otherwise.
  std::string Address;
};

// Parses text that must hold exactly one address and nothing else but blanks and comments.
// Errors read "mail: ..." in the manner of a standard library.
orm::Result<MailAddress> ParseAddress(std::string_view text);

}  // namespace common
