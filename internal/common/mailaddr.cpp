#include "internal/common/mailaddr.h"

#include <arpa/inet.h>

#include <optional>
#include <vector>

#include "orm/base/text.h"

namespace common {

namespace {

using orm::Error;
using orm::Result;

// Visible ASCII or anything from 0x80 up; the negative value that marks invalid UTF-8 fails both
// tests.
bool isVchar(int32_t r) { return (r >= '!' && r <= '~') || r >= 0x80; }
bool isWSP(int32_t r) { return r == ' ' || r == '\t'; }

// The specials of RFC 5322 section 3.2.3, which atoms cannot hold.
constexpr std::string_view kSpecials = "()<>[]:;@\\,\"";

bool isAtext(int32_t r, bool dot) {
  if (r == '.') return dot;
  // The range test must come before the cast: U+0140 cut to one byte would be 0x40, an "@".
  if (r >= 0 && r < 0x80 && kSpecials.find(static_cast<char>(r)) != std::string_view::npos)
    return false;
  return isVchar(r);
}

bool isQtext(int32_t r) { return r != '\\' && r != '"' && isVchar(r); }
bool isDtext(int32_t r) { return r != '[' && r != ']' && r != '\\' && isVchar(r); }

std::string runeText(int32_t r) {
  std::string s;
  orm::appendRune(s, static_cast<char32_t>(r));
  return s;
}

// The buffer holds either family; only the verdict is used, not the parsed bytes.
bool isIPLiteral(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// A local part is written bare when it is a dot-atom, otherwise as a quoted-string.
std::string formatLocalPart(std::string_view local) {
  bool bare = !local.empty();
  for (size_t i = 0; i < local.size() && bare;) {
    size_t at = i;
    int32_t r = orm::decodeRune(local, i);
    // A dot must stand between other characters: "a.b" stays bare, while ".a", "a." and "a..b" get
    // quotes. The index at is needed because decodeRune has already moved i on.
    if (r == '.')
      bare = at > 0 && at + 1 < local.size() && local[at - 1] != '.';
    else
      bare = r >= 0 && isAtext(r, false);
  }
  if (bare) return std::string(local);
  std::string out = "\"";
  for (size_t i = 0; i < local.size();) {
    int32_t r = orm::decodeRune(local, i);
    // Blanks may stand as they are inside quotes; a quote or backslash gets a backslash in front,
    // so a"b is written "a\"b".
    if (!isQtext(r) && !isWSP(r)) out.push_back('\\');
    orm::appendRune(out, static_cast<char32_t>(r));
  }
  out.push_back('"');
  return out;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<MailAddress> single() {
    auto addrs = address(true);
    if (!addrs) return orm::fail(addrs.error());
    if (!skipCFWS()) return orm::fail(Error("mail: misformatted parenthetical comment"));
    if (!s_.empty()) return orm::failf("mail: expected single address, got {}", orm::quote(s_));
    // A group passes only with exactly one member: "g: a@x;" gives a@x, while "g:;" and "g: a@x,
    // b@x;" are refused.
    if (addrs->empty()) return orm::fail(Error("mail: empty group"));
    if (addrs->size() > 1) return orm::fail(Error("mail: group with multiple addresses"));
    return std::move(addrs->front());
  }

 private:
  // The unread rest of the input, a view into the caller's text, which must outlive the parser.
  std::string_view s_;

  bool consume(char c) {
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  void skipSpace() {
    while (!s_.empty() && (s_.front() == ' ' || s_.front() == '\t')) s_.remove_prefix(1);
  }
  // Skips blanks and any number of comments; false means a comment was not closed.
  bool skipCFWS() {
    skipSpace();
    while (consume('(')) {
      if (!comment()) return false;
      skipSpace();
    }
    return true;
  }

  // address = mailbox / group. The stricter addr-spec is tried first, then name-addr.
  Result<std::vector<MailAddress>> address(bool allowGroup) {
    skipSpace();
    if (s_.empty()) return orm::fail(Error("mail: no address"));
    // This has to come first, since phrase() would take the local part for a display name. Its
    // error is dropped; what gets reported comes from the second form.
    if (auto spec = addrSpec()) {
      std::string name;
      skipSpace();
      if (!s_.empty() && s_.front() == '(') {
        s_.remove_prefix(1);
        auto text = comment();
        if (!text) return orm::fail(Error("mail: misformatted parenthetical comment"));
        // A comment after a bare address serves as its name: "desk@x (Night  Desk)" gives "Night
        // Desk".
        name = joinWords(*text);
      }
      return std::vector<MailAddress>{{std::move(name), std::move(*spec)}};
    }
    std::string name;
    // With "<" in front there is no phrase to read, and the name stays empty.
    if (s_.front() != '<') {
      auto phr = phrase();
      if (!phr) return orm::fail(phr.error());
      name = std::move(*phr);
    }
    skipSpace();
    // The group's own name is dropped; only its members are returned.
    if (allowGroup && consume(':')) return groupList();
    if (!consume('<')) {
      // Picks the message by the name: "desk" could be an address without its "@", while "Night
      // Desk" holds a blank and can only lack the angle brackets.
      bool allAtext = true;
      for (size_t i = 0; i < name.size() && allAtext;)
        allAtext = isAtext(orm::decodeRune(name, i), true);
      return orm::fail(Error(allAtext ? "mail: missing '@' or angle-addr" : "mail: no angle-addr"));
    }
    auto spec = addrSpec();
    if (!spec) return orm::fail(spec.error());
    // Must follow the domain directly; blanks are accepted after "<" but not before ">".
    if (!consume('>')) return orm::fail(Error("mail: unclosed angle-addr"));
    return std::vector<MailAddress>{{std::move(name), std::move(*spec)}};
  }

  Result<std::vector<MailAddress>> groupList() {
    std::vector<MailAddress> group;
    skipSpace();
    if (consume(';')) {
      if (!skipCFWS()) return orm::fail(Error("mail: misformatted parenthetical comment"));
      return group;
    }
    // Each turn reads one member and then needs ";" to finish or "," to go on. A comma right
    // before ";" fails, because address() finds no member there.
    for (;;) {
      skipSpace();
      auto addrs = address(false);  // groups do not nest
      if (!addrs) return orm::fail(addrs.error());
      for (auto& a : *addrs) group.push_back(std::move(a));
      if (!skipCFWS()) return orm::fail(Error("mail: misformatted parenthetical comment"));
      if (consume(';')) {
        if (!skipCFWS()) return orm::fail(Error("mail: misformatted parenthetical comment"));
        return group;
      }
      if (!consume(',')) return orm::fail(Error("mail: expected comma"));
    }
  }

  // addr-spec = local-part "@" domain. Leaves the input untouched when it fails.
  Result<std::string> addrSpec() {
    // The inner parser may have consumed a local part before it fails, and address() must read
    // that same text again as a phrase.
    std::string_view saved = s_;
    auto r = addrSpecInner();
    if (!r) s_ = saved;
    return r;
  }

  Result<std::string> addrSpecInner() {
    skipSpace();
    if (s_.empty()) return orm::fail(Error("mail: no addr-spec"));
    std::string local;
    if (s_.front() == '"') {
      auto q = quotedString();
      if (!q) return orm::fail(q.error());
      if (q->empty()) return orm::fail(Error("mail: empty quoted-string in addr-spec"));
      // Needless quotes fall away: "desk"@x becomes desk@x, but "a b"@x keeps them, so both
      // spellings of a plain local part come out alike.
      local = formatLocalPart(*q);
    } else {
      auto a = atom(true, false);
      if (!a) return orm::fail(a.error());
      local = std::move(*a);
    }
    if (!consume('@')) return orm::fail(Error("mail: missing @ in addr-spec"));
    // Blanks may follow the "@"; one before it has already failed the check above.
    skipSpace();
    if (s_.empty()) return orm::fail(Error("mail: no domain in addr-spec"));
    auto domain = s_.front() == '[' ? domainLiteral() : atom(true, false);
    if (!domain) return orm::fail(domain.error());
    return local + "@" + *domain;
  }

  // phrase = 1*word; obsolete forms allow comments between words.
  Result<std::string> phrase() {
    std::vector<std::string> words;
    std::optional<Error> err;
    // Reads words until one fails, which is the normal end at "<" or ":". The error therefore
    // counts only when no word came before it.
    for (;;) {
      if (!words.empty() && !skipCFWS())
        return orm::fail(Error("mail: misformatted parenthetical comment"));
      skipSpace();
      if (s_.empty()) break;
      // Permissive, so that a name such as "Dept. 5" keeps its dot.
      auto word = s_.front() == '"' ? quotedString() : atom(true, true);
      if (!word) {
        err = word.error();
        break;
      }
      words.push_back(std::move(*word));
    }
    if (words.empty() && err) return orm::failf("mail: missing word in phrase: {}", err->text());
    std::string out;
    for (const auto& w : words) {
      if (!out.empty()) out.push_back(' ');
      out += w;
    }
    return out;
  }

  // The content of a quoted-string, escapes resolved; s_ starts at the opening quote.
  Result<std::string> quotedString() {
    std::string out;
    bool escaped = false;
    // s_ stays at the opening quote until the closing one is found, so the UTF-8 error can show
    // the whole rest.
    for (size_t i = 1;;) {
      if (i >= s_.size()) return orm::fail(Error("mail: unclosed quoted-string"));
      size_t start = i;
      int32_t r = orm::decodeRune(s_, i);
      if (r < 0) return orm::failf("mail: invalid utf-8 in quoted-string: {}", orm::quote(s_));
      if (escaped) {
        // After a backslash, quotes and backslashes are allowed too, but control characters are
        // still refused.
        if (!isVchar(r) && !isWSP(r))
          return orm::failf("mail: bad character in quoted-string: {}", orm::quote(runeText(r)));
        escaped = false;
      } else if (r == '"') {
        s_.remove_prefix(i);
        return out;
      } else if (r == '\\') {
        escaped = true;
        continue;
      } else if (!isQtext(r) && !isWSP(r)) {
        return orm::failf("mail: bad character in quoted-string: {}", orm::quote(runeText(r)));
      }
      // Copies the rune's original bytes; the backslash of an escape never gets here.
      out.append(s_.substr(start, i - start));
    }
  }

  // An atom, or with dot a dot-atom; permissive allows stray dots (as display names have them).
  Result<std::string> atom(bool dot, bool permissive) {
    size_t i = 0;
    while (i < s_.size()) {
      // Only an accepted rune moves i, so the one that ends the atom stays in s_ for the caller.
      size_t next = i;
      int32_t r = orm::decodeRune(s_, next);
      if (r < 0) return orm::failf("mail: invalid utf-8 in address: {}", orm::quote(s_));
      if (!isAtext(r, dot)) break;
      i = next;
    }
    if (i == 0) return orm::fail(Error("mail: invalid string"));
    std::string a(s_.substr(0, i));
    s_.remove_prefix(i);
    // By now s_ has moved past the atom, even if a check fails; addrSpec() undoes that.
    if (!permissive) {
      if (a.front() == '.') return orm::fail(Error("mail: leading dot in atom"));
      if (a.find("..") != std::string::npos) return orm::fail(Error("mail: double dot in atom"));
      if (a.back() == '.') return orm::fail(Error("mail: trailing dot in atom"));
    }
    return a;
  }

  Result<std::string> domainLiteral() {
    s_.remove_prefix(1);  // "["
    std::string text;
    for (;;) {
      if (s_.empty()) return orm::fail(Error("mail: unclosed domain-literal"));
      if (s_.front() == ']') break;
      size_t i = 0;
      int32_t r = orm::decodeRune(s_, i);
      if (r < 0) return orm::failf("mail: invalid utf-8 in domain-literal: {}", orm::quote(s_));
      if (!isDtext(r))
        return orm::failf("mail: bad character in domain-literal: {}", orm::quote(runeText(r)));
      text.append(s_.substr(0, i));
      s_.remove_prefix(i);
    }
    s_.remove_prefix(1);  // "]"
    if (!isIPLiteral(text))
      return orm::failf("mail: invalid IP address in domain-literal: {}", orm::quote(text));
    return "[" + text + "]";
  }

  // The text of a comment whose "(" is consumed; nested comments and quoted pairs allowed.
  std::optional<std::string> comment() {
    // Counts the open parentheses, beginning with the one already consumed. From "a (b) c)" the
    // text is "a (b) c": inner pairs are kept, the closing one is not.
    int depth = 1;
    std::string text;
    while (!s_.empty() && depth > 0) {
      // Drops the backslash and takes the next character as plain text, so "\)" does not close the
      // comment.
      if (s_.front() == '\\' && s_.size() > 1)
        s_.remove_prefix(1);
      else if (s_.front() == '(')
        ++depth;
      else if (s_.front() == ')')
        --depth;
      if (depth > 0) text.push_back(s_.front());
      s_.remove_prefix(1);
    }
    if (depth != 0) return std::nullopt;
    return text;
  }

  static std::string joinWords(std::string_view text) {
    // Trims the ends and joins the words with single blanks; text of blanks alone gives an empty
    // name.
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && isWSP(text[i])) ++i;
      size_t start = i;
      while (i < text.size() && !isWSP(text[i])) ++i;
      if (i > start) {
        if (!out.empty()) out.push_back(' ');
        out.append(text.substr(start, i - start));
      }
    }
    return out;
  }
};

}  // namespace

Result<MailAddress> ParseAddress(std::string_view text) { return Parser(text).single(); }

}  // namespace common
