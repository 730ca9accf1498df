/*
 * Checks an SMTP server's answer line by line, gathers it into one Reply and reads the extensions
 * out of an EHLO answer. ReplyReader keeps the partial reply between calls: line is called until
 * it gives true, then take hands the reply over and resets the reader. After a failed line the
 * reader still holds what it had gathered.
 */
#include "internal/mailer/reply.h"

#include <fmt/format.h>

#include <cctype>

#include "orm/base/text.h"
#include "orm/model/json.h"

namespace mailer {

std::string Reply::error() const { return fmt::format("{:03d} {}", code, text); }

orm::Result<bool> ReplyReader::line(std::string_view line) {
  // Checked before anything is stored; the 2 leaves room beyond the text of the line.
  if (reply_.text.size() + line.size() + 2 > kMaxReply) return orm::fail(ErrReplyTooLong);
  auto malformed = [&] {
    return orm::fail(orm::Error(fmt::format("smtp: malformed server reply {}", orm::quote(line))));
  };
  const bool digits = line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                      std::isdigit(static_cast<unsigned char>(line[1])) &&
                      std::isdigit(static_cast<unsigned char>(line[2]));
  // A bare "250" counts as a last line with empty text; "250-" announces that more follow.
  const char sep = line.size() > 3 ? line[3] : ' ';
  if (!digits || (sep != ' ' && sep != '-')) return malformed();
  const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  if (!first_ && code != reply_.code) return malformed();
  if (!first_) reply_.text += '\n';
  first_ = false;
  reply_.code = code;
  if (line.size() > 4) {
    for (char ch : orm::validUTF8(line.substr(4))) {
      if (ch == '\0')
        reply_.text += "\xEF\xBF\xBD";
      else
        reply_.text.push_back(ch);
    }
  }
  return sep == ' ';
}

Reply ReplyReader::take() {
  // Text and first_ are reset together, or the next reply would be held to this one's code.
  Reply r = std::move(reply_);
  reply_ = Reply{};
  first_ = true;
  return r;
}

std::map<std::string, std::string> ParseExtensions(std::string_view text) {
  std::map<std::string, std::string> ext;
  size_t pos = text.find('\n');  // the first line greets
  while (pos != std::string_view::npos) {
    const size_t start = pos + 1;
    pos = text.find('\n', start);
    std::string_view l =
        text.substr(start, (pos == std::string_view::npos ? text.size() : pos) - start);
    const size_t blank = l.find(' ');
    std::string key(l.substr(0, blank));
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // "AUTH PLAIN LOGIN" gives the key AUTH with the value "PLAIN LOGIN"; a repeated keyword keeps
    // its last value.
    ext[key] = blank == std::string_view::npos ? "" : std::string(l.substr(blank + 1));
  }
  return ext;
}

}  // namespace mailer
