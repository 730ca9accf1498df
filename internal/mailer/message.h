#pragma once
// The text of one outbound mail: header lines that cannot be split or injected, RFC 2047
// encoded words where a header needs characters outside printable ASCII, and a body whose line
// ends are all CR LF.

#include <string>
#include <string_view>

#include "orm/base/time.h"

namespace mailer {

struct MessageParts {
  std::string_view FromAddress;
  std::string_view FromName;
  std::string_view To;
  std::string_view ReplyTo;  // empty: no Reply-To line
  std::string_view Subject;
  std::string_view Body;
  // The time the Message-ID is made from; zero: now. An outbound row passes its creation time,
  // so every attempt of one row carries the same Message-ID and a copy sent again after a crash
  // can be recognised.
  orm::Time MessageIDTime{};
};

// The whole message. now dates it (Date in the process's local time zone; Message-ID from the
// Unix nanoseconds of MessageIDTime, or of now).
std::string buildMessage(const MessageParts& parts, const orm::Time& now);

// s without CR, LF, the other characters below 32 and DEL.
std::string headerSafe(std::string_view s);

// s unchanged when it holds only printable ASCII, blanks and tabs; otherwise one or more
// Q-encoded words in UTF-8, each at most 75 characters, split between characters and joined by
// blanks.
std::string encodeWord(std::string_view s);

// The From value: the display name (unchanged, quoted or encoded as it needs) and the address in
// angle brackets.
std::string fromHeader(std::string_view name, std::string_view address);

// now in the form "Mon, 02 Jan 2006 15:04:05 -0700" in the process's local time zone.
std::string rfc5322Date(const orm::Time& now);

// body with every line end (CR LF, LF or a lone CR) written as CR LF.
std::string crlfLines(std::string_view body);

}  // namespace mailer
