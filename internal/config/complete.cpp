#include "internal/config/complete.h"

#include <algorithm>

#include "internal/common/common.h"

namespace config::detail {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A top-level member: its key as the parser decodes it and where its value lies.
struct Member {
  std::string key;
  size_t keyStart, valueStart, valueEnd;
};

// Scans JSON text that is known to be valid; positions are byte offsets into it.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  size_t pos() const { return i_; }
  void skipBlanks() {
    if (i_ == 0 && s_.starts_with(kBOM)) i_ = kBOM.size();
    while (i_ < s_.size() && isBlank(s_[i_])) ++i_;
  }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void step() { ++i_; }

  // Past one string token; gives its raw text with the quotes.
  std::string_view string() {
    size_t start = i_++;
    while (i_ < s_.size() && s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    ++i_;
    return s_.substr(start, i_ - start);
  }

  // Past one value of any kind.
  void value() {
    if (peek() == '"') {
      string();
      return;
    }
    if (peek() != '{' && peek() != '[') {
      while (i_ < s_.size() && !isBlank(s_[i_]) && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']')
        ++i_;
      return;
    }
    int depth = 0;
    do {
      char c = s_[i_];
      if (c == '"') {
        string();
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++i_;
    } while (depth > 0);
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// The key a string token stands for, as the decoder saw it (escapes resolved, invalid UTF-8
// repaired).
std::string decodedKey(std::string_view token) {
  auto j = orm::jsonParse(token);
  return j && j->is_string() ? j->get<std::string>() : std::string();
}

std::string jsonString(std::string_view s) { return orm::jsonDump(orm::ojson(std::string(s))); }

struct Replacement {
  size_t at, length;
  std::string text;
};

}  // namespace

std::string completeText(std::string_view text, const std::vector<SecretEdit>& edits) {
  Scanner sc(text);
  sc.skipBlanks();
  const size_t docStart = sc.pos();

  // A null document, or an empty object: a new object with just the secrets.
  auto whole = [&](size_t end) {
    std::string obj = "{";
    for (size_t k = 0; k < edits.size(); ++k)
      obj += (k ? ",\n  " : "\n  ") + jsonString(edits[k].key) + ": " + jsonString(edits[k].value);
    obj += "\n}";
    return std::string(text.substr(0, docStart)) + obj + std::string(text.substr(end));
  };
  if (sc.peek() != '{') {
    sc.value();
    return whole(sc.pos());
  }

  sc.step();
  std::vector<Member> members;
  for (;;) {
    sc.skipBlanks();
    if (sc.peek() == '}') break;
    if (sc.peek() == ',') {
      sc.step();
      continue;
    }
    Member m{};
    m.keyStart = sc.pos();
    m.key = decodedKey(sc.string());
    sc.skipBlanks();
    sc.step();  // ':'
    sc.skipBlanks();
    m.valueStart = sc.pos();
    sc.value();
    m.valueEnd = sc.pos();
    members.push_back(std::move(m));
  }
  if (members.empty()) {
    sc.step();
    return whole(sc.pos());
  }

  const Member& last = members.back();
  // New members follow the last one's layout: on a line of their own with its indentation, or
  // on the same line.
  size_t lineStart = last.keyStart;
  while (lineStart > 0 && (text[lineStart - 1] == ' ' || text[lineStart - 1] == '\t')) --lineStart;
  std::string separator = ", ";
  if (lineStart > 0 && text[lineStart - 1] == '\n') {
    const bool crlf = lineStart > 1 && text[lineStart - 2] == '\r';
    separator =
        (crlf ? ",\r\n" : ",\n") + std::string(text.substr(lineStart, last.keyStart - lineStart));
  }

  std::vector<Replacement> reps;
  std::string added;
  for (const SecretEdit& e : edits) {
    if (e.nullKey) {
      // The decoder reads the last of several members with the same key.
      auto it = std::find_if(members.rbegin(), members.rend(),
                             [&](const Member& m) { return m.key == *e.nullKey; });
      if (it != members.rend()) {
        reps.push_back({it->valueStart, it->valueEnd - it->valueStart, jsonString(e.value)});
        continue;
      }
    }
    added += separator + jsonString(e.key) + ": " + jsonString(e.value);
  }
  if (!added.empty()) reps.push_back({last.valueEnd, 0, std::move(added)});

  std::sort(reps.begin(), reps.end(),
            [](const Replacement& a, const Replacement& b) { return a.at > b.at; });
  std::string out(text);
  for (const Replacement& r : reps) out.replace(r.at, r.length, r.text);
  return out;
}

}  // namespace config::detail
