/*
 * Converts between instants, calendar dates, RFC 3339 text and durations, in integer arithmetic
 * except for the fractions of parsed durations. A time is held as UTC seconds plus nanoseconds
 * from 0 to 999999999, and fromUnix brings every count into that form, which comparison relies on.
 * The offset never changes the instant: fromCivil subtracts it on the way in and civil adds it
 * back for display. Text is read by parseTime through fromCivil and written by format through
 * civil. Sums, differences and counts too large for their type stay at its limits, while the
 * parsers return an error for text they refuse.
 */
#include "orm/base/time.h"

#include <limits>

#include "orm/base/text.h"

namespace orm {

namespace {
constexpr int64_t kNano = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that the leap day falls at the end of a year and month
  // lengths follow one formula. 1970-01-01 thus belongs to year 1969 with doy 306: era 4 and yoe
  // 369 give doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first to round down: year -1
  // falls in era -1 with yoe 399, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, with the same March-based years in eras of 400 years or 146097
// days. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence day 1 of month 1, and the
// last line moves the year from 1969 to 1970.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far before dividing by 365; otherwise the last days of a
  // long era would count as a year too many.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Rounds down where plain division rounds towards zero: floorDiv(-1, 86400) is -1, so a second
// before the epoch belongs to the day before it.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m must be 1 to 12, as it indexes the table.
unsigned daysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// a + b held at the int64 limits.
int64_t addSat(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // A sum overflows only when both terms have the same sign, so the sign of b alone tells which
  // limit was passed.
  return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// a * b held at the int64 limits.
int64_t mulSat(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                            : std::numeric_limits<int64_t>::max();
}
}  // namespace

Duration durationOf(int64_t n, Duration unit) { return Duration(mulSat(n, unit.count())); }

Time Time::fromUnix(int64_t sec, int64_t nsec) {
  Time t;
  // Rounding down here pairs with the remainder made non-negative below: nsec -1 takes one second
  // off sec and leaves 999999999 nanoseconds.
  t.sec_ = addSat(sec, floorDiv(nsec, kNano));
  // The remainder, not nsec minus whole seconds: that product overflows for the smallest counts.
  const int64_t rem = nsec % kNano;
  t.nsec_ = static_cast<int32_t>(rem < 0 ? rem + kNano : rem);
  return t;
}

namespace {
// Exact in 128 bits, then held at the int64 limits: the fraction can bring a count whose whole
// seconds lie just outside back inside.
int64_t clampCount(__int128 n) {
  if (n > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (n < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(n);
}
}  // namespace

// As nsec_ counts forward from sec_, the result rounds down: one nanosecond before the epoch is
// -1000 + 999, or -1.
int64_t Time::unixMilli() const {
  return clampCount(static_cast<__int128>(sec_) * 1000 + nsec_ / 1000000);
}

// An int64 of nanoseconds reaches only about 292 years either side of 1970, so the zero time of
// year 1 comes out as the smallest int64.
int64_t Time::unixNano() const { return clampCount(static_cast<__int128>(sec_) * kNano + nsec_); }

Time Time::fromSys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return fromUnix(0, ns);
}

Time Time::add(Duration d) const {
  // Only the part of d below one second is added here, so the sum cannot overflow, and fromUnix
  // carries or borrows a second: 0.2 s plus -0.5 s becomes second -1 with 700000000 nanoseconds.
  // Whole seconds follow with saturation. The offset is copied last because fromUnix starts from
  // offset 0.
  Time t = fromUnix(sec_, static_cast<int64_t>(nsec_) + d.count() % kNano);
  t.sec_ = addSat(t.sec_, d.count() / kNano);
  t.off_ = off_;
  return t;
}

Duration Time::sub(const Time& o) const {
  // The gap between two int64 second counts, in nanoseconds, needs more than 64 bits, so it is
  // worked out in 128 and clamped afterwards.
  const __int128 ns = (static_cast<__int128>(sec_) - o.sec_) * kNano + (nsec_ - o.nsec_);
  if (ns > Duration::max().count()) return Duration::max();
  if (ns < Duration::min().count()) return Duration::min();
  return Duration(static_cast<int64_t>(ns));
}

Time::Civil Time::civil() const {
  int64_t local = sec_ + off_;
  // Rounding down keeps secs within 0 to 86399 before the epoch too: local second -1 is day -1 and
  // second 86399, which reads 1969-12-31 23:59:59.
  int64_t days = floorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  Civil c{};
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(secs / 3600);
  c.minute = static_cast<unsigned>(secs / 60 % 60);
  c.second = static_cast<unsigned>(secs % 60);
  return c;
}

Time Time::fromCivil(int64_t y, unsigned m, unsigned d, unsigned hh, unsigned mm, unsigned ss,
                     int64_t nsec, int32_t offsetSeconds) {
  // The parts are local time, so the offset comes off to reach UTC: 12:00 at 7200 seconds is
  // stored as 10:00. Nothing is range-checked here; parseTime does that before it calls.
  int64_t s = daysFromCivil(y, m, d) * 86400 + hh * 3600 + mm * 60 + ss - offsetSeconds;
  Time t = fromUnix(s, nsec);
  t.off_ = offsetSeconds;
  return t;
}

namespace {
// Digits are produced last first and then copied out in reverse. width is a minimum: 7 at width 2
// gives "07", while a longer number keeps all its digits.
void digits(std::string& out, int64_t v, int width) {
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 || n < width);
  while (n > 0) out.push_back(buf[--n]);
}

// On every stored write: written by hand, as a general formatter costs more than the write.
std::string format(const Time& t, bool withFraction) {
  auto c = t.civil();
  std::string out;
  out.reserve(36);
  digits(out, c.year, 4);
  out.push_back('-');
  digits(out, c.month, 2);
  out.push_back('-');
  digits(out, c.day, 2);
  out.push_back('T');
  digits(out, c.hour, 2);
  out.push_back(':');
  digits(out, c.minute, 2);
  out.push_back(':');
  digits(out, c.second, 2);
  if (withFraction && t.nanos() != 0) {
    int64_t frac = t.nanos();
    // Each trailing zero dropped also narrows the width, which keeps the leading zeros right:
    // 50000000 becomes 5 at width 2, written ".05". The loop ends because the fraction is not
    // zero.
    int width = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    out.push_back('.');
    digits(out, frac, width);
  }
  if (t.offset() == 0) {
    out.push_back('Z');
  } else {
    int32_t off = t.offset();
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    digits(out, off / 3600, 2);
    out.push_back(':');
    digits(out, off / 60 % 60, 2);
  }
  return out;
}
}  // namespace

std::string Time::rfc3339Nano() const { return format(*this, true); }
std::string Time::rfc3339() const { return format(*this, false); }

Result<Time> parseTime(std::string_view s) {
  auto bad = [&](std::string_view what) {
    return failf(R"(parsing time {} as "2006-01-02T15:04:05Z07:00": cannot parse {})", quote(s),
                 quote(what));
  };
  auto digits = [&](size_t pos, size_t n, unsigned& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return true;
  };
  unsigned y, mo, d, h, mi, se;
  // The size test comes before any direct index into s. Twenty is the shortest form: 19 characters
  // up to the seconds and a one-letter zone.
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' ||
      !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, se))
    return bad(s);
  // The month is tested before daysIn uses it as an index. A leap second, written as 60, is
  // refused.
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo) || h > 23 || mi > 59 || se > 59)
    return failf("parsing time {}: value out of range", quote(s));
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad(s.substr(start - 1));
    for (size_t i = start; i < pos; ++i) nsec = nsec * 10 + (s[i] - '0');
    // Scales the digits read to nanoseconds: ".25" reads as 25 and is multiplied by ten seven
    // times, giving 250000000.
    for (size_t i = n; i < 9; ++i) nsec *= 10;
  }
  int32_t off = 0;
  std::string_view zone = s.substr(pos);
  if (zone == "Z" || zone == "z") {
    off = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    unsigned oh, om;
    if (!digits(pos + 1, 2, oh) || !digits(pos + 4, 2, om) || oh > 23 || om > 59) return bad(zone);
    off = static_cast<int32_t>(oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return bad(zone);
  }
  return Time::fromCivil(y, mo, d, h, mi, se, nsec, off);
}

std::string formatDuration(Duration dur) {
  int64_t d = dur.count();
  if (d == 0) return "0s";
  bool neg = d < 0;
  // Adding one before negating avoids overflow for the smallest int64, whose magnitude, 2^63, fits
  // only the unsigned type.
  uint64_t u = neg ? static_cast<uint64_t>(-(d + 1)) + 1 : static_cast<uint64_t>(d);
  std::string out;
  auto fracDigits = [&](uint64_t v, int prec) {
    // v has prec decimal fraction digits; print without trailing zeros.
    std::string frac;
    bool print = false;
    // Takes digits from the right and starts keeping them at the first that is not zero: 1500 with
    // prec 3 yields ".5" and leaves 1 as the whole part.
    for (int i = 0; i < prec; ++i) {
      unsigned digit = static_cast<unsigned>(v % 10);
      print = print || digit != 0;
      if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) frac.insert(frac.begin(), '.');
    return std::pair{frac, v};
  };
  if (u < 1000000000ULL) {
    int prec;
    const char* unit;
    if (u < 1000ULL) {
      return fmt::format("{}{}ns", neg ? "-" : "", u);
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    auto [frac, whole] = fracDigits(u, prec);
    return fmt::format("{}{}{}{}", neg ? "-" : "", whole, frac, unit);
  }
  auto [frac, secsTotal] = fracDigits(u, 9);
  uint64_t secs = secsTotal % 60;
  uint64_t mins = secsTotal / 60;
  out = fmt::format("{}{}s", secs, frac);
  // Larger units are put in front only when reached, but smaller ones stay even at zero: 5400
  // seconds gives "1h30m0s".
  if (mins > 0) {
    uint64_t h = mins / 60;
    out = fmt::format("{}m", mins % 60) + out;
    if (h > 0) out = fmt::format("{}h", h) + out;
  }
  return (neg ? "-" : "") + out;
}

Result<Duration> parseDuration(std::string_view text) {
  std::string_view s = text;
  auto invalid = [&] { return failf("time: invalid duration {}", quote(text)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // Accumulate as unsigned nanoseconds with overflow checks.
  const uint64_t limit = neg ? (1ULL << 63) : (1ULL << 63) - 1;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t whole = 0;
    size_t i = 0;
    bool pre = false, overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before the step, so that ten times whole plus a digit of up to 9 still fits. The
      // loop runs on, but the value is then discarded.
      if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
      pre = true;
    }
    if (overflow) return invalid();
    uint64_t frac = 0, scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits after the eighteenth are skipped without effect, which keeps frac and scale
        // within 64 bits.
        if (scale < 1000000000000000000ULL) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
        post = true;
      }
    }
    // Digits on one side of the point are enough: ".5s" and "5.s" pass, a lone "." does not.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, so "2h45m" is read as "2h" and then "45m".
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return failf("time: missing unit in duration {}", quote(text));
    uint64_t mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs")
      mult = 1000;
    else if (unit == "ms")
      mult = 1000000;
    else if (unit == "s")
      mult = 1000000000ULL;
    else if (unit == "m")
      mult = 60ULL * 1000000000ULL;
    else if (unit == "h")
      mult = 3600ULL * 1000000000ULL;
    else
      return failf("time: unknown unit {} in duration {}", quote(unit), quote(text));
    // Dividing the limit first shows whether the product would pass it without computing an
    // overflowing value.
    if (whole > limit / mult) return invalid();
    uint64_t v = whole * mult;
    if (frac > 0) {
      // For "1.5h", frac 5 over scale 10 adds half of an hour's nanoseconds to the whole hour.
      v += static_cast<uint64_t>(static_cast<long double>(frac) * mult / scale);
      if (v > limit) return invalid();
    }
    total += v;
    if (total > limit) return invalid();
    s.remove_prefix(u);
  }
  // A magnitude of 2^63 has no positive int64 to negate, so it maps straight to the smallest
  // value.
  if (neg)
    return Duration(total == (1ULL << 63) ? std::numeric_limits<int64_t>::min()
                                          : -static_cast<int64_t>(total));
  return Duration(static_cast<int64_t>(total));
}

}  // namespace orm
