/*
 * Builds the complete text of a mail as one string: headers, a blank line, then the body.
 * buildMessage drives the rest. Header values taken from its input pass through headerSafe first,
 * and only then are the display name and subject quoted or encoded, so a line break in the input
 * cannot open a new header. The helpers depend on their arguments alone, except rfc5322Date, which
 * also reads the process's time zone. A dot at a line start stays single here; dataBlock on the
 * SMTP side doubles it.
 */
#include "internal/mailer/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "orm/base/hex.h"
#include "orm/base/text.h"

namespace mailer {

namespace {

// RFC 2047 allows 75 characters per encoded word; "=?utf-8?q?" and "?=" take 12 of them.
constexpr std::string_view kWordStart = "=?utf-8?q?";
constexpr std::string_view kWordEnd = "?=";
constexpr size_t kMaxWord = 75;
constexpr size_t kMaxPayload = kMaxWord - kWordStart.size() - kWordEnd.size();

// DEL and the bytes of a multi-byte UTF-8 character all lie above '~', so either asks for
// encoding.
bool needsEncoding(std::string_view s) {
  for (unsigned char c : s)
    if ((c < ' ' || c > '~') && c != '\t') return true;
  return false;
}

// The characters an encoded word may carry as they are in every header, a display name
// included (RFC 2047 section 5, rule 3).
bool literalInWord(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' ||
         c == '*' || c == '+' || c == '-' || c == '/';
}

// A blank becomes '_', so a real '_' has to go out as =5F. '=' and '?' are escaped as well because
// they mark an escape and the end of the word; literalInWord leaves all three out.
void appendQ(std::string& out, std::string_view bytes) {
  for (unsigned char c : bytes) {
    if (c == ' ') {
      out += '_';
    } else if (literalInWord(c)) {
      out += static_cast<char>(c);
    } else {
      out += '=';
      orm::appendHexByte(out, c, /*upper=*/true);
    }
  }
}

// RFC 5322 specials: a display name holding one of them is not a plain phrase.
bool hasSpecials(std::string_view s) {
  return s.find_first_of("()<>[]:;@\\,.\"") != std::string_view::npos;
}

std::string quotedString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string headerSafe(std::string_view s) {
  // The parameter is unsigned so that UTF-8 bytes from 0x80 up stay; as negative chars they would
  // compare below 32 and be dropped.
  auto unsafe = [](unsigned char c) { return c < 32 || c == 127; };
  auto it = std::find_if(s.begin(), s.end(), unsafe);
  std::string out(s.begin(), it);
  for (; it != s.end(); ++it)
    if (!unsafe(static_cast<unsigned char>(*it))) out += *it;
  return out;
}

std::string encodeWord(std::string_view s) {
  if (!needsEncoding(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() * 3 + 16);
  size_t payload = 0;  // characters of the open word's encoded text
  out += kWordStart;
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    orm::decodeRune(s, i);  // an invalid byte is a character of its own
    const std::string_view ch = s.substr(start, i - start);
    size_t width = 0;
    for (unsigned char c : ch) width += c == ' ' || literalInWord(c) ? 1 : 3;
    // kMaxPayload is 75 - 10 - 2 = 63. An "ü" is two bytes and takes 6, so ten of them fill 60 and
    // the eleventh, reaching 66, opens a new word. The whole character moves over, never half of
    // it.
    if (payload > 0 && payload + width > kMaxPayload) {
      out += kWordEnd;
      out += ' ';
      out += kWordStart;
      payload = 0;
    }
    appendQ(out, ch);
    payload += width;
  }
  out += kWordEnd;
  return out;
}

// The address is inserted as it is, so the caller has to strip control characters from it first,
// as buildMessage does.
std::string fromHeader(std::string_view name, std::string_view address) {
  std::string out;
  if (name.empty()) {
    out.reserve(address.size() + 2);
  } else if (needsEncoding(name)) {
    // Encoding is tested before quoting because an encoded word is not recognised inside a quoted
    // string. Specials in such a name are covered, since a comma becomes =2C.
    out = encodeWord(name) + ' ';
  } else if (hasSpecials(name)) {
    out = quotedString(name) + ' ';
  } else {
    out.assign(name);
    out += ' ';
  }
  out += '<';
  out += address;
  out += '>';
  return out;
}

std::string rfc5322Date(const orm::Time& now) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = static_cast<std::time_t>(now.unix());
  std::tm tm{};
  localtime_r(&t, &tm);
  const long off = tm.tm_gmtoff;
  // The sign is printed apart from the digits, so both divisions work on a positive number: 19800
  // seconds give 5 and 30, hence +0530, and -18000 gives -0500.
  const long absOff = off < 0 ? -off : off;
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", kDays[tm.tm_wday],
                     tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, off < 0 ? '-' : '+', absOff / 3600, absOff / 60 % 60);
}

std::string crlfLines(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 32 + 2);
  size_t i = 0;
  while (i < body.size()) {
    size_t j = i;
    while (j < body.size() && body[j] != '\r' && body[j] != '\n') ++j;
    out.append(body.data() + i, j - i);
    // A body without a final line end stays without one; dataBlock closes the last line when the
    // mail is sent.
    if (j == body.size()) break;
    out += "\r\n";
    // Only a CR directly followed by LF is skipped as a pair, so "a\r\r\nb" holds two line ends:
    // the lone CR and then the CR LF.
    i = j + (body[j] == '\r' && j + 1 < body.size() && body[j + 1] == '\n' ? 2 : 1);
  }
  return out;
}

std::string buildMessage(const MessageParts& p, const orm::Time& now) {
  const std::string fromAddress = headerSafe(p.FromAddress);
  const std::string replyTo = headerSafe(p.ReplyTo);
  std::string out;
  out.reserve(512 + p.Body.size() + p.Body.size() / 32);
  auto header = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  };
  header("From", fromHeader(headerSafe(p.FromName), fromAddress));
  header("To", headerSafe(p.To));
  // Tested after cleaning, so a value of nothing but CR LF leaves the line out too.
  if (!replyTo.empty()) header("Reply-To", replyTo);
  // Cleaning comes before encoding; the other way round, CR and LF would survive as =0D=0A and
  // return when the reader decodes the subject.
  header("Subject", encodeWord(headerSafe(p.Subject)));
  header("Date", rfc5322Date(now));
  const orm::Time& idTime = p.MessageIDTime.isZero() ? now : p.MessageIDTime;
  header("Message-ID", fmt::format("<{}.{}>", idTime.unixNano(), fromAddress));
  header("MIME-Version", "1.0");
  header("Content-Type", "text/plain; charset=utf-8");
  header("Content-Transfer-Encoding", "8bit");
  header("Auto-Submitted", "auto-generated");
  out += "\r\n";
  out += crlfLines(p.Body);
  return out;
}

}  // namespace mailer
