#pragma once
// An SMTP server's replies, apart from the connection they come on: lines in, one reply out, and
// the extensions that an EHLO reply names.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "orm/base/error.h"

namespace mailer {

// A reply longer than this (all its lines together) is refused; EHLO answers are far shorter.
inline constexpr std::size_t kMaxReply = 64 * 1024;

inline const orm::Error ErrReplyTooLong{"smtp: server reply too long"};

// A server's answer: the code and the text of every line, joined by line feeds. The text holds
// valid UTF-8 and no NUL, since it ends up in stored records.
struct Reply {
  int code = 0;
  std::string text;
  std::string error() const;
};

// Gathers the lines of one reply.
class ReplyReader {
 public:
  // One line without its CR LF; gives whether it ended the reply. A line that is no reply line,
  // a code that changes within the reply and a reply above kMaxReply (ErrReplyTooLong) fail.
  orm::Result<bool> line(std::string_view line);
  // The finished reply; the reader then starts on the next one.
  Reply take();

 private:
  Reply reply_;
  bool first_ = true;
};

// The EHLO keywords (upper case) and their parameters, from the text of a 250 reply whose first
// line greets.
std::map<std::string, std::string> ParseExtensions(std::string_view ehloText);

}  // namespace mailer
