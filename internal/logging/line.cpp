/*
 * Builds the text of log lines. formatRecord joins time, level, message and attributes into one
 * string, and sends the message, the keys and the text values through appendValue, which quotes
 * what would make the line ambiguous to read back. Both time forms share toLocal, which splits a
 * time point into local calendar fields and milliseconds.
 */
#include "internal/logging/line.h"

#include <fmt/format.h>
#include <time.h>
#include <utf8proc.h>

#include <iterator>

#include "orm/base/text.h"

namespace logging {

namespace {

struct LocalTime {
  struct tm parts;
  int millis;
};

LocalTime toLocal(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(tp).time_since_epoch().count();
  // Rounds down before 1970 too: -1 ms gives second -1 and 999 ms, where plain division would give
  // second 0 and -1 ms.
  auto sec = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  LocalTime lt{};
  localtime_r(&sec, &lt.parts);
  lt.millis = static_cast<int>(ms - static_cast<int64_t>(sec) * 1000);
  return lt;
}

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == 0x7f || c == '=' || c == '"') return true;
      ++i;
      continue;
    }
    // decodeRune moves i past the sequence it reads; this branch has no step of its own. A
    // negative result also leads to quoting.
    int32_t r = orm::decodeRune(s, i);
    if (r < 0 || !orm::isPrint(r)) return true;
  }
  return false;
}

}  // namespace

void Value::appendTo(std::string& out) const {
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // Text is cut before it is quoted, so escapes can make the written form longer than the
        // bound. The buffer is declared here because the bounded view may point into it.
        if constexpr (std::is_same_v<V, std::string_view>) {
          std::string buffer;
          detail::appendValue(out, detail::boundedValue(v, buffer));
        } else if constexpr (std::is_same_v<V, bool>)
          out += v ? "true" : "false";
        else if constexpr (std::is_same_v<V, orm::Duration>)
          out += orm::formatDuration(v);
        else if constexpr (std::is_same_v<V, orm::Time>)
          out += v.rfc3339Nano();
        else
          fmt::format_to(std::back_inserter(out), "{}", v);
      },
      v_);
}

namespace detail {

std::string localTimeText(std::chrono::system_clock::time_point tp) {
  LocalTime lt = toLocal(tp);
  const struct tm& t = lt.parts;
  // The sign is taken off first so that it is printed once: -12600 s becomes 210 minutes and then
  // "-03:30".
  long off = t.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", t.tm_year + 1900,
                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, lt.millis, sign,
                     off / 60, off % 60);
}

std::string plainTimeText(std::chrono::system_clock::time_point tp) {
  // Binding a reference to a member keeps the whole temporary alive until the function returns.
  const struct tm& t = toLocal(tp).parts;
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

std::string_view levelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

void appendValue(std::string& out, std::string_view text) {
  if (needsQuoting(text))
    out += orm::quote(text);
  else
    out += text;
}

std::string formatRecord(std::chrono::system_clock::time_point tp, Level l, std::string_view msg,
                         std::span<const Attr> attrs) {
  std::string line;
  // Only an estimate to save reallocations; longer lines still grow.
  line.reserve(64 + msg.size() + attrs.size() * 24);
  line += "time=";
  line += localTimeText(tp);
  line += " level=";
  line += levelName(l);
  line += " msg=";
  // Unlike text values, the message is not cut to kMaxValueBytes.
  appendValue(line, msg);
  for (const Attr& a : attrs) {
    line.push_back(' ');
    appendValue(line, a.key);
    line.push_back('=');
    a.value.appendTo(line);
  }
  line.push_back('\n');
  return line;
}

}  // namespace detail

}  // namespace logging
