/*
 * Pins down the exact bytes the message functions produce. Most tests run a table of inputs
 * through one function and compare whole strings, while the long encoded texts are decoded again
 * and compared with their source. Tests that check a date set the time zone through LocalZone,
 * because the result depends on the process's TZ setting. The last two tests go through
 * buildMessage and show how cleaning, encoding and optional headers act together.
 */
#include "internal/mailer/message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace mailer {
namespace {

TEST(Message, HeaderSafeDropsControlCharacters) {
  // The text after the line break is kept but joins the same line, so "Bcc:" is no longer a header
  // of its own.
  EXPECT_EQ(headerSafe("Betreff\r\nBcc: x@example.org"), "BetreffBcc: x@example.org");
  // The length 10 is given because the NUL would otherwise end the string after "a". The literal
  // is cut after \x1f and \x7f because the letters that follow are hex digits and would be read as
  // part of the escape.
  EXPECT_EQ(headerSafe(std::string("a\0b\tc\x1f"
                                   "d\x7f"
                                   "e\x80",
                                   10)),
            "abcde\x80");
  EXPECT_EQ(headerSafe("Grüße"), "Grüße");
}

TEST(Message, EncodeWord) {
  struct Case {
    std::string in, want;
  };
  // The fifth case covers the characters with a meaning inside a word: the blank turns into '_',
  // while '_', '=' and '?' turn into =5F, =3D and =3F.
  const std::vector<Case> cases = {
      {"Neue Anfrage", "Neue Anfrage"},
      {"tab\tstays", "tab\tstays"},
      {"", ""},
      {"Grüße", "=?utf-8?q?Gr=C3=BC=C3=9Fe?="},
      {"Ä b_c=d?e", "=?utf-8?q?=C3=84_b=5Fc=3Dd=3Fe?="},
      // Characters that are specials in a display name are encoded too.
      {"Müller, \"Hans\" <x>", "=?utf-8?q?M=C3=BCller=2C_=22Hans=22_=3Cx=3E?="},
      // An invalid byte is a character of its own.
      {"a\xff", "=?utf-8?q?a=FF?="},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeWord(c.in), c.want) << c.in;
}

// Long texts become several words of at most 75 characters, each one split between characters
// and decodable on its own.
void checkSplit(const std::string& text) {
  const std::string enc = encodeWord(text);
  std::string decoded;
  size_t start = 0;
  int words = 0;
  while (start < enc.size()) {
    // Blanks of the text itself are written as '_', so a blank in the encoded form can only be the
    // joint between two words.
    size_t end = enc.find(' ', start);
    if (end == std::string::npos) end = enc.size();
    const std::string word = enc.substr(start, end - start);
    ++words;
    EXPECT_LE(word.size(), 75u) << word;
    ASSERT_TRUE(word.starts_with("=?utf-8?q?") && word.ends_with("?=")) << word;
    // The start marker takes 10 characters and the end marker 2, hence the offset 10 and the
    // length less 12.
    const std::string payload = word.substr(10, word.size() - 12);
    std::string bytes;
    for (size_t i = 0; i < payload.size(); ++i) {
      if (payload[i] == '=') {
        bytes += static_cast<char>(std::stoi(payload.substr(i + 1, 2), nullptr, 16));
        // Skips the two hex digits; the loop's own step passes the '='.
        i += 2;
      } else {
        bytes += payload[i] == '_' ? ' ' : payload[i];
      }
    }
    // Each word holds whole characters: it does not end inside a two-byte sequence.
    EXPECT_NE(static_cast<unsigned char>(bytes.back()), 0xC3) << word;
    decoded += bytes;
    start = end + 1;
  }
  // Joining the decoded words without the blanks between them must give back the text, so nothing
  // is lost or doubled at a split.
  EXPECT_EQ(decoded, text);
  EXPECT_GT(words, 2);
}

TEST(Message, EncodeWordSplitsBetweenCharacters) {
  std::string pairs, shifted = "abcd";
  // "äb" takes 6 + 1 = 7 characters, so nine pairs fill the 63 available exactly and the word
  // reaches the full 75.
  for (int i = 0; i < 40; ++i) pairs += "äb";
  // Four plain characters first: the word's room runs out after the first byte of an "ä".
  for (int i = 0; i < 40; ++i) shifted += "ä";
  // A failed ASSERT in checkSplit leaves only that helper, so the second text is still checked;
  // the trace shows which text a failure belongs to.
  for (const std::string& text : {pairs, shifted}) {
    SCOPED_TRACE(text);
    checkSplit(text);
  }
}

TEST(Message, FromHeader) {
  struct Case {
    std::string name, want;
  };
  // "Müller, Hans" needs encoding and also holds a special. It must come out encoded and without
  // quotes, which fixes the order of the two tests in fromHeader.
  const std::vector<Case> cases = {
      {"Shop Example", "Shop Example <noreply@example.org>"},
      {"Bäckerei Süß", "=?utf-8?q?B=C3=A4ckerei_S=C3=BC=C3=9F?= <noreply@example.org>"},
      {"Müller, Hans", "=?utf-8?q?M=C3=BCller=2C_Hans?= <noreply@example.org>"},
      // Specials would make a malformed or multi-mailbox line: quoted.
      {"Example, Inc.", "\"Example, Inc.\" <noreply@example.org>"},
      {"evil@example.org", "\"evil@example.org\" <noreply@example.org>"},
      {"A \"B\" \\ C", "\"A \\\"B\\\" \\\\ C\" <noreply@example.org>"},
      {"x <y@z>", "\"x <y@z>\" <noreply@example.org>"},
      {"a; b: (c)", "\"a; b: (c)\" <noreply@example.org>"},
      {"", "<noreply@example.org>"},
  };
  for (const auto& c : cases) EXPECT_EQ(fromHeader(c.name, "noreply@example.org"), c.want);
}

TEST(Message, CrlfLines) {
  struct Case {
    std::string in, want;
  };
  // "a\n\r\nb\r" mixes all three line ends: the LF, the CR LF pair and the lone CR at the very end
  // each become one CR LF.
  const std::vector<Case> cases = {
      {"a\nb", "a\r\nb"},         {"a\r\nb\r\n", "a\r\nb\r\n"},     {"a\rb", "a\r\nb"},
      {"a\r\r\nb", "a\r\n\r\nb"}, {"a\n\r\nb\r", "a\r\n\r\nb\r\n"}, {"\n\n", "\r\n\r\n"},
      {"no break", "no break"},
  };
  for (const auto& c : cases) EXPECT_EQ(crlfLines(c.in), c.want) << c.in;
}

// Sets the process's time zone for the life of the object and puts the earlier one back
// afterwards. tzset follows each change so that the C library takes over the new value. The
// environment belongs to the whole process, so no other thread may read or change it meanwhile.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // Copied into a string, since the pointer from getenv may no longer hold the old value once
    // setenv has run.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (previous_.empty())
      ::unsetenv("TZ");
    else
      ::setenv("TZ", previous_.c_str(), 1);
    ::tzset();
  }

 private:
  std::string previous_;
};

TEST(Message, DateInLocalTime) {
  const orm::Time t = orm::Time::fromUnix(1700000000);  // 2023-11-14T22:13:20Z, a Tuesday
  struct Case {
    const char* tz;
    const char* want;
  };
  // The sign in a TZ string counts westwards, opposite to the one in the mail: "CET-1" is +0100
  // and "EST5" is -0500. In the last case 22:13:20 plus 5:30 passes midnight, so weekday and day
  // have to move as well.
  for (const Case& c : {Case{"UTC0", "Tue, 14 Nov 2023 22:13:20 +0000"},
                        Case{"CET-1", "Tue, 14 Nov 2023 23:13:20 +0100"},
                        Case{"EST5", "Tue, 14 Nov 2023 17:13:20 -0500"},
                        Case{"IST-5:30", "Wed, 15 Nov 2023 03:43:20 +0530"}}) {
    LocalZone zone(c.tz);
    EXPECT_EQ(rfc5322Date(t), c.want) << c.tz;
  }
}

TEST(Message, WholeMessage) {
  LocalZone zone("UTC0");
  // MessageIDTime is left at zero below, so this time feeds the Message-ID too: 1700000000 seconds
  // and 123456789 nanoseconds join into 1700000000123456789.
  const orm::Time t = orm::Time::fromUnix(1700000000, 123456789);
  const std::string msg = buildMessage({.FromAddress = "noreply@example.org",
                                        .FromName = "Shop",
                                        .To = "owner@example.org",
                                        .ReplyTo = "kunde@example.net\r\nBcc: victim@example.org",
                                        .Subject = "Anfrage über\r\nBcc: victim@example.org",
                                        .Body = "Zeile 1\r\nZeile 2\n.Punkt\rEnde"},
                                       t);
  // Both injected "Bcc:" texts must end up inside their own header line. The body's three kinds of
  // line end become CR LF, while ".Punkt" keeps its single dot.
  EXPECT_EQ(msg,
            "From: Shop <noreply@example.org>\r\n"
            "To: owner@example.org\r\n"
            "Reply-To: kunde@example.netBcc: victim@example.org\r\n"
            "Subject: =?utf-8?q?Anfrage_=C3=BCberBcc=3A_victim=40example=2Eorg?=\r\n"
            "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n"
            "Message-ID: <1700000000123456789.noreply@example.org>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "Auto-Submitted: auto-generated\r\n"
            "\r\n"
            "Zeile 1\r\nZeile 2\r\n.Punkt\r\nEnde");
}

TEST(Message, ReplyToLeftOutWhenEmpty) {
  // The second value is not empty when passed in and becomes so only through headerSafe.
  for (const char* replyTo : {"", "\r\n"}) {
    const std::string msg = buildMessage({.FromAddress = "a@example.org",
                                          .FromName = "A",
                                          .To = "b@example.org",
                                          .ReplyTo = replyTo,
                                          .Subject = "Plain subject",
                                          .Body = ""},
                                         orm::Time::fromUnix(0));
    EXPECT_EQ(msg.find("Reply-To"), std::string::npos);
    EXPECT_NE(msg.find("\r\nSubject: Plain subject\r\n"), std::string::npos);
    // With an empty body the message still ends in the blank line that closes the headers.
    EXPECT_TRUE(msg.ends_with("auto-generated\r\n\r\n"));
  }
}

}  // namespace
}  // namespace mailer
