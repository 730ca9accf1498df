/*
 * Checks time values, durations and the manual clock against expected results, mostly through
 * tables of cases that one loop runs. The cases pin the text forms and what the parsers refuse,
 * arithmetic that stops at the ends of the 64-bit range, and a clock that wakes its sleepers when
 * it is moved. The threaded test depends on moves of the clock, not on real waiting, so its order
 * of steps matters.
 */
#include "orm/base/time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "orm/base/clock.h"

namespace orm {
namespace {

// Trailing zeros of the fraction are dropped: 500 ms gives .5 and 250 ms gives .25, while 123 ns
// keeps its leading zeros as .000000123. A whole second has no decimal point at all.
TEST(Time, StoredText) {
  Time base = Time::fromCivil(2026, 3, 1, 8, 15, 30, 0, 0);
  struct Case {
    Time t;
    std::string text;
  } cases[] = {
      {base, "2026-03-01T08:15:30Z"},
      {base.add(std::chrono::milliseconds(500)), "2026-03-01T08:15:30.5Z"},
      {base.add(std::chrono::milliseconds(250)), "2026-03-01T08:15:30.25Z"},
      {base.add(Duration(123)), "2026-03-01T08:15:30.000000123Z"},
      // Another zone is converted to UTC.
      {Time::fromCivil(2026, 3, 1, 10, 15, 30, 0, 2 * 3600), "2026-03-01T08:15:30Z"},
      {Time(), "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.storedText(), c.text);
}

// A parsed time carries an instant and the offset it was written with. 10:15:30.5+02:00 is stored
// as 08:15:30.5Z, yet rfc3339Nano gives the written wall time back because the offset of 7200
// seconds is kept.
TEST(Time, ParseKeepsInstantAndOffset) {
  auto t = parseTime("2026-03-01T10:15:30.5+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->offset(), 7200);
  EXPECT_EQ(t->storedText(), "2026-03-01T08:15:30.5Z");
  EXPECT_EQ(t->rfc3339Nano(), "2026-03-01T10:15:30.5+02:00");

  for (std::string ok : {"2026-03-01T08:15:30Z", "2026-03-01T08:15:30.000000123Z",
                         "2024-02-29T23:59:59-07:30", "0001-01-01T00:00:00Z"}) {
    auto p = parseTime(ok);
    ASSERT_TRUE(p) << ok;
  }
  // The stored text of a default Time must parse back to a value that isZero accepts, so an unset
  // time survives the round trip.
  auto zero = parseTime("0001-01-01T00:00:00Z");
  EXPECT_TRUE(zero->isZero());
  // Refused are the empty text, a bare date, a space in place of T, 30 February, a point without
  // digits, a tenth fraction digit, a missing zone and hour 24.
  for (std::string bad :
       {"", "2026-03-01", "2026-03-01 08:15:30Z", "2026-02-30T08:15:30Z", "2026-03-01T08:15:30.Z",
        "2026-03-01T08:15:30.1234567890Z", "2026-03-01T08:15:30", "2026-03-01T24:00:00Z"})
    EXPECT_FALSE(parseTime(bad)) << bad;
}

TEST(Time, OrderingAndArithmetic) {
  Time a = Time::fromUnix(100, 5), b = Time::fromUnix(100, 6);
  EXPECT_LT(a, b);
  EXPECT_EQ(b.sub(a), Duration(1));
  // Taking 6 ns from 100 s and 5 ns borrows a second, which leaves 99 s and 999999999 ns; the
  // fraction does not go negative.
  EXPECT_EQ(a.add(Duration(-6)), Time::fromUnix(99, 999999999));
  EXPECT_TRUE(Time().isZero());
  // The zero value is the start of year 1, so the Unix epoch counts as a set time.
  EXPECT_FALSE(Time::fromUnix(0).isZero());
}

// Counts of seconds come from outside (tokens, records, files): conversions hold at the ends of
// their range instead of wrapping round to the other sign.
TEST(Time, ConversionsSaturate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const Time now = Time::fromUnix(1700000000);
  // 300 years of 365 days are 9460800000 s, more than the 9223372036 s or so that fit in 64-bit
  // nanoseconds.
  const Time farAhead = Time::fromUnix(1700000000 + 300LL * 365 * 86400);
  // The limit is 9223372036.854775807 s, so the fraction decides at the edge: 9223372037 s less
  // 0.2 s still fits, although the whole seconds alone would not, and 9223372036.9 s does not.
  struct Case {
    const char* name;
    Duration got, want;
  } durations[] = {
      {"seconds in range", durationOf(600, std::chrono::seconds(1)), std::chrono::seconds(600)},
      {"largest whole seconds", durationOf(9223372036, std::chrono::seconds(1)),
       std::chrono::seconds(9223372036)},
      {"one second beyond", durationOf(9223372037, std::chrono::seconds(1)), Duration::max()},
      {"negative beyond", durationOf(-9223372037, std::chrono::seconds(1)), Duration::min()},
      {"minutes beyond", durationOf(kMax, std::chrono::minutes(1)), Duration::max()},
      {"smallest count", durationOf(kMin, std::chrono::seconds(1)), Duration::min()},
      {"centuries ahead", now.sub(farAhead), Duration::min()},
      {"centuries back", farAhead.sub(now), Duration::max()},
      {"farthest apart", Time::fromUnix(kMax).sub(Time::fromUnix(kMin)), Duration::max()},
      {"just inside by the fraction",
       Time::fromUnix(9223372037, 0).sub(Time::fromUnix(0, 200000000)),
       Duration(9223372036800000000)},
      {"just outside by the fraction", Time::fromUnix(9223372036, 900000000).sub(Time::fromUnix(0)),
       Duration::max()},
  };
  for (const auto& c : durations) EXPECT_EQ(c.got.count(), c.want.count()) << c.name;

  // Nanoseconds outside one second are carried into the seconds: 1500000000 adds a second and -1
  // borrows one. At the ends of the range that carry must hold the second where it is.
  struct Point {
    const char* name;
    Time got;
    int64_t wantSec;
  } points[] = {
      {"add beyond the last second", Time::fromUnix(kMax).add(std::chrono::hours(1)), kMax},
      {"add before the first second", Time::fromUnix(kMin).add(-std::chrono::hours(1)), kMin},
      {"fraction carried beyond", Time::fromUnix(kMax, 1500000000), kMax},
      {"fraction borrowed before", Time::fromUnix(kMin, -1), kMin},
      {"the earliest nanosecond count", Time::fromUnixNano(kMin), -9223372037},
  };
  for (const auto& p : points) EXPECT_EQ(p.got.unix(), p.wantSec) << p.name;
  // The fraction counts upwards from the second below: -9223372037 s plus 145224192 ns is exactly
  // the smallest 64-bit count.
  EXPECT_EQ(Time::fromUnixNano(kMin).nanos(), 145224192);
  // Here -9223372037 s taken alone is already below the range in nanoseconds, so the way back has
  // to allow for the fraction before it saturates.
  EXPECT_EQ(Time::fromUnixNano(kMin).unixNano(), kMin);

  EXPECT_EQ(Time::fromUnix(kMax).unixNano(), kMax);
  EXPECT_EQ(Time::fromUnix(kMin).unixNano(), kMin);
  EXPECT_EQ(Time::fromUnix(kMax).unixMilli(), kMax);
  // The fraction is added to a negative second: -1000000000 + 5 = -999999995.
  EXPECT_EQ(Time::fromUnix(-1, 5).unixNano(), -999999995);
  EXPECT_EQ(now.unixMilli(), 1700000000000);
}

TEST(Time, SubSaturatesInsteadOfOverflowing) {
  // These two differ by exactly INT64_MAX seconds, which still fits as a count of seconds. The
  // overflow appears only on the change to nanoseconds, so a check of the seconds alone would miss
  // it.
  const Time far = Time::fromUnix(INT64_MAX / 2), early = Time::fromUnix(INT64_MIN / 2);
  struct Case {
    Time a, b;
    Duration want;
  } cases[] = {
      {far, early, Duration::max()},
      {early, far, Duration::min()},
      {Time::fromUnix(300), Time{}, Duration::max()},  // more than 292 years
      {Time::fromUnix(300), Time::fromUnix(-100), Duration(std::chrono::seconds(400))},
      {Time::fromUnix(0, 1), Time::fromUnix(1), Duration(-999999999)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.sub(c.b), c.want) << c.a.unix() << " - " << c.b.unix();
}

TEST(Time, ManualClockReadsInUTC) {
  Time fixed = Time::fromUnix(1700000000);
  // The clock is given times with an offset, here and in set below, and must report the same
  // instants at offset 0.
  ManualClock clock(fixed.withOffset(3600));
  EXPECT_EQ(clock.now(), fixed);
  EXPECT_EQ(clock.now().offset(), 0);
  clock.set(fixed.add(std::chrono::seconds(5)).withOffset(-7200));
  EXPECT_EQ(clock.now(), fixed.add(std::chrono::seconds(5)));
  EXPECT_EQ(clock.now().offset(), 0);
}

TEST(Time, ManualClockWakesSleepersWhenMoved) {
  using namespace std::chrono;
  ManualClock clock(Time::fromUnix(1700000000));
  // Read before the thread starts, so that the deadline is counted from the steady time before any
  // move.
  auto start = clock.steady();
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    EXPECT_TRUE(clock.sleepUntil(Context::Background(), start + seconds(30)));
    woke = true;
  });
  clock.advance(seconds(10));
  // Holds however far the thread has got: the steady time stands at 10 s and the deadline at 30 s.
  EXPECT_FALSE(woke.load());
  clock.set(Time::fromUnix(1700000000 + 30));
  // Joining comes before the load, since the sleeper may be released but not yet have stored its
  // flag.
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock.now(), Time::fromUnix(1700000030));
  // advance gave 10 s and the forward set the other 20 s, so a wall clock set ahead moves the
  // steady scale too.
  EXPECT_EQ(clock.steady() - start, seconds(30));

  // A wall clock set back leaves the steady scale where it is.
  clock.set(Time::fromUnix(1700000000));
  EXPECT_EQ(clock.steady() - start, seconds(30));

  // The deadline is almost an hour away and nothing moves the clock again, so only the stop
  // request can end this sleep; false tells it from a reached deadline.
  auto [ctx, cancel] = Context::Background().withCancel();
  cancel->request_stop();
  EXPECT_FALSE(clock.sleepUntil(ctx, start + hours(1)));
}

// From a minute upwards the smaller units are written even when zero, as in 4h0m0s. Below a second
// one smaller unit is chosen, as in 500ms.
TEST(Duration, FormatLikeGo) {
  using namespace std::chrono;
  struct Case {
    Duration d;
    std::string text;
  } cases[] = {
      {Duration(0), "0s"},          {hours(1) + minutes(30), "1h30m0s"},
      {hours(4), "4h0m0s"},         {minutes(10), "10m0s"},
      {seconds(45), "45s"},         {milliseconds(1500), "1.5s"},
      {milliseconds(500), "500ms"}, {microseconds(2), "2µs"},
      {Duration(7), "7ns"},         {-seconds(3), "-3s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.text);
}

// 2562047h is the largest whole number of hours that fits: 9223369200 s, where one hour more gives
// 9223372800 s and is refused. Only zero may stand without a unit.
TEST(Duration, ParseLikeGo) {
  using namespace std::chrono;
  struct Case {
    std::string text;
    Duration d;
  } ok[] = {{"0", Duration(0)},           {"1h30m", hours(1) + minutes(30)},
            {"300ms", milliseconds(300)}, {"-1.5h", -minutes(90)},
            {"2562047h", hours(2562047)}, {"1.5s", milliseconds(1500)}};
  for (const auto& c : ok) {
    auto d = parseDuration(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.d) << c.text;
  }
  struct Bad {
    std::string text, err;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"h", "time: invalid duration \"h\""},
  };
  for (const auto& c : bad) {
    auto d = parseDuration(c.text);
    ASSERT_FALSE(d) << c.text;
    // The full text is compared, so the wording and the quoted input are part of what
    // parseDuration promises.
    EXPECT_EQ(d.error().text(), c.err);
  }
}

}  // namespace
}  // namespace orm
