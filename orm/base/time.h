#pragma once
// Time: a UTC instant with nanoseconds, a zero value distinct from the Unix epoch (year 1, as the
// data model's "no time"), and the offset it was written with when parsed.

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "orm/base/error.h"

namespace orm {

using Duration = std::chrono::nanoseconds;

// A time whose stored text could not be read back.
inline const Error ErrTimeRange{"orm: Zeit außerhalb der Jahre 0001 bis 9999"};

class Time {
 public:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  static constexpr int64_t kEndUnix = 253402300800;   // 10000-01-01T00:00:00Z

  constexpr Time() = default;
  static Time fromUnix(int64_t sec, int64_t nsec = 0);
  static Time fromUnixNano(int64_t ns) { return fromUnix(0, ns); }
  static Time fromSys(std::chrono::system_clock::time_point tp);
  static Time now() { return fromSys(std::chrono::system_clock::now()); }

  int64_t unix() const { return sec_; }
  int32_t nanos() const { return nsec_; }
  // Held at the int64 limits for times too far out for the unit.
  int64_t unixMilli() const;
  int64_t unixNano() const;
  bool isZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  // Offset from UTC in seconds that this time is shown in (0 = "Z").
  int32_t offset() const { return off_; }
  Time utc() const { return withOffset(0); }
  Time withOffset(int32_t offsetSeconds) const {
    Time t = *this;
    t.off_ = offsetSeconds;
    return t;
  }
  // Both saturate: a sum beyond the range of seconds stays at its end, a difference beyond
  // the range of a duration is the largest or smallest duration.
  Time add(Duration d) const;
  // Saturates at the largest and smallest Duration.
  Duration sub(const Time& o) const;
  bool before(const Time& o) const { return *this < o; }
  bool after(const Time& o) const { return *this > o; }

  // Whether the stored form can hold this time: its UTC year has four digits (0001-9999).
  bool storable() const { return sec_ >= kZeroUnix && sec_ < kEndUnix; }
  // RFC 3339 in UTC, fraction without trailing zeros (the stored form).
  std::string storedText() const { return utc().rfc3339Nano(); }
  // RFC 3339 in this time's own offset, fraction without trailing zeros.
  std::string rfc3339Nano() const;
  // RFC 3339 in this time's own offset, whole seconds.
  std::string rfc3339() const;
  // Calendar parts in this time's own offset.
  struct Civil {
    int64_t year;
    unsigned month, day, hour, minute, second;
  };
  Civil civil() const;
  // Midnight of the given calendar day at the given offset.
  static Time fromCivil(int64_t y, unsigned m, unsigned d, unsigned hh, unsigned mm, unsigned ss,
                        int64_t nsec, int32_t offsetSeconds);

  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t off_ = 0;
};

// n units as a duration, held at the largest or smallest duration instead of overflowing
// (a count of seconds or minutes from a file or a record can be any int64).
Duration durationOf(int64_t n, Duration unit);

// Parses RFC 3339 with an optional fraction of up to nine digits; keeps the written offset.
Result<Time> parseTime(std::string_view text);

// Go's Duration.String: "1h30m0s", "45s", "1.5s", "500ms", "0s".
std::string formatDuration(Duration d);
// Go's ParseDuration: "300ms", "-1.5h", "2h45m"; units ns, us, µs, ms, s, m, h.
Result<Duration> parseDuration(std::string_view text);

}  // namespace orm
