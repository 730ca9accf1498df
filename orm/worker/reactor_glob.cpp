#include "orm/worker/reactor_glob.h"

#include <cstdint>

#include "orm/base/text.h"

namespace orm {

namespace {

constexpr int32_t kRuneError = 0xFFFD;

// The next character of s at i (an invalid byte reads as U+FFFD), advancing i.
int32_t nextRune(std::string_view s, size_t& i) {
  int32_t r = decodeRune(s, i);
  return r < 0 ? kRuneError : r;
}

struct Chunk {
  bool star = false;  // preceded by one or more "*"
  std::string_view text;
  std::string_view rest;
};

// Splits off the stars and the text up to the next "*" outside a class.
Chunk scanChunk(std::string_view p) {
  Chunk c;
  while (!p.empty() && p[0] == '*') {
    p.remove_prefix(1);
    c.star = true;
  }
  bool inClass = false;
  size_t i = 0;
  for (; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (i + 1 < p.size()) ++i;
    } else if (p[i] == '[') {
      inClass = true;
    } else if (p[i] == ']') {
      inClass = false;
    } else if (p[i] == '*' && !inClass) {
      break;
    }
  }
  c.text = p.substr(0, i);
  c.rest = p.substr(i);
  return c;
}

// One character of a class, possibly escaped; false when the class is malformed there.
bool classChar(std::string_view& chunk, int32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  size_t i = 0;
  int32_t c = decodeRune(chunk, i);
  chunk.remove_prefix(i);
  r = c;
  return c >= 0 && !chunk.empty();
}

enum class Outcome { Match, NoMatch, Bad };

// Matches one chunk at the start of s; on a match, rest is what follows in s. After a mismatch
// the chunk is still read to the end, so a malformed one is always reported.
Outcome matchChunk(std::string_view chunk, std::string_view s, std::string_view& rest) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        int32_t r = 0;
        if (!failed) {
          size_t i = 0;
          r = nextRune(s, i);
          s.remove_prefix(i);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        for (int ranges = 0;; ++ranges) {
          if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          int32_t lo = 0, hi = 0;
          if (!classChar(chunk, lo)) return Outcome::Bad;
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!classChar(chunk, hi)) return Outcome::Bad;
          }
          if (lo <= r && r <= hi) match = true;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          size_t i = 0;
          nextRune(s, i);
          s.remove_prefix(i);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return Outcome::Bad;
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  if (failed) return Outcome::NoMatch;
  rest = s;
  return Outcome::Match;
}

bool wellFormed(std::string_view pattern) {
  std::string_view ignored;
  while (!pattern.empty()) {
    Chunk c = scanChunk(pattern);
    if (matchChunk(c.text, "", ignored) == Outcome::Bad) return false;
    pattern = c.rest;
  }
  return true;
}

}  // namespace

bool globMatch(std::string_view pattern, std::string_view name) {
  if (!wellFormed(pattern)) return false;
  while (!pattern.empty()) {
    Chunk c = scanChunk(pattern);
    pattern = c.rest;
    // A trailing star takes the rest of the name unless that holds a "/".
    if (c.star && c.text.empty()) return name.find('/') == std::string_view::npos;
    std::string_view rest;
    // The chunk at the current position; the last chunk must also use up the name.
    if (matchChunk(c.text, name, rest) == Outcome::Match && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    if (!c.star) return false;
    // Otherwise let the star take 1, 2, ... characters, never a "/".
    bool found = false;
    for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
      if (matchChunk(c.text, name.substr(i + 1), rest) != Outcome::Match) continue;
      if (pattern.empty() && !rest.empty()) continue;
      name = rest;
      found = true;
      break;
    }
    if (!found) return false;
  }
  return name.empty();
}

}  // namespace orm
