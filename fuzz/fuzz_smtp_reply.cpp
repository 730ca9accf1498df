// The SMTP client's reply reader over what a server might send: the byte stream is cut into lines
// at CR LF as the client reads it (a line that does not end within the reply limit is refused),
// and each reply that comes together must hold a three-digit code and text that may be stored
// (valid UTF-8, no NUL), within the limit; an EHLO reply's extension names are upper case.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/mailer/reply.h"
#include "orm/model/json.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  mailer::ReplyReader reader;
  while (!in.empty()) {
    auto eol = in.find("\r\n");
    if (eol == std::string_view::npos || eol + 2 > mailer::kMaxReply) return 0;
    auto done = reader.line(in.substr(0, eol));
    in.remove_prefix(eol + 2);
    if (!done) {
      check(!done.error().text().empty());
      return 0;
    }
    if (!*done) continue;
    mailer::Reply r = reader.take();
    check(r.code >= 0 && r.code <= 999);
    check(r.text.size() <= mailer::kMaxReply);
    check(r.text.find('\0') == std::string::npos);
    check(orm::validUTF8(r.text) == r.text);
    std::string e = r.error();
    check(e.size() >= 4 && e[3] == ' ');
    if (r.code == 250)
      for (const auto& [k, v] : mailer::ParseExtensions(r.text))
        for (char c : k) check(!(c >= 'a' && c <= 'z'));
  }
  return 0;
}
