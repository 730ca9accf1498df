/*
 * Checks the text that loggers write, from the exact form of one record to throttling, level
 * parsing and the process-wide default logger. The fixture-based tests log into a string stream
 * with a clock stopped at one instant and a pinned time zone, so whole lines can be compared
 * literally. Tests that build a logger on the real clock match the time with a pattern instead.
 * The time zone, and the default logger that Setup replaces, belong to the whole process, so a
 * change to either outlasts the test that made it unless it is put back.
 */
#include "internal/logging/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/locale/locale_testing.h"
#include "internal/logging/line.h"

namespace logging {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

// 2024-03-05T08:37:09.123456789Z.
const system_clock::time_point kAt =
    system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::nanoseconds(1709627829123456789)));

// Runs the test in a fixed time zone and restores the previous one.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, since a later setenv may invalidate the pointer that getenv returned.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    useZone("UTC");
  }
  void TearDown() override {
    // An unset TZ and an empty one are different states, so without a saved value the variable is
    // removed, not set to empty.
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void useZone(const char* tz) {
    setenv("TZ", tz, 1);
    // setenv changes just the environment; tzset makes the C library read the zone from it again.
    tzset();
  }
  Logger logger(Level level) { return Logger(out_, level, at_); }
  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    std::istringstream in(out_.str());
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }

  std::ostringstream out_;
  // Const, so no test can advance it: records of the fixture's loggers carry kAt however long a
  // test runs.
  const orm::ManualClock at_{orm::Time::fromSys(kAt)};

 private:
  std::optional<std::string> saved_;
};

using LoggerTest = ZoneTest;

TEST_F(LoggerTest, LineHasTimeLevelMessageThenAttributesInOrder) {
  logger(Level::Info)
      .Info(
          "server started",
          {{"version", "0.10.0 (Build 85)"}, {"address", "http://127.0.0.1:8080"}, {"port", 8080}});
  EXPECT_EQ(out_.str(),
            "time=2024-03-05T08:37:09.123+00:00 level=INFO msg=\"server started\" "
            "version=\"0.10.0 (Build 85)\" address=http://127.0.0.1:8080 port=8080\n");
}

// POSIX zone strings count hours west of Greenwich as positive, so IST-5:30 lies east: 08:37:09
// UTC becomes 14:07:09 and the offset prints as +05:30. A whole second still prints its fraction,
// as .000.
TEST_F(LoggerTest, TimeIsLocalWithThreeFractionDigitsAndNumericOffset) {
  struct Case {
    const char* zone;
    system_clock::time_point at;
    const char* want;
  } cases[] = {
      {"UTC", kAt, "2024-03-05T08:37:09.123+00:00"},
      {"IST-5:30", kAt, "2024-03-05T14:07:09.123+05:30"},
      {"EST5", kAt, "2024-03-05T03:37:09.123-05:00"},
      {"UTC", system_clock::time_point(1709627829s), "2024-03-05T08:37:09.000+00:00"},
      {"UTC", system_clock::time_point(1709627829999ms), "2024-03-05T08:37:09.999+00:00"},
  };
  for (const auto& c : cases) {
    useZone(c.zone);
    EXPECT_EQ(detail::localTimeText(c.at), c.want) << c.zone;
  }
}

// An empty value is quoted because nothing would follow the equals sign otherwise. A backslash
// alone brings neither quotes nor doubling, and letters such as ü stay bare, while the no-break
// space is escaped because it would look like a blank. The NUL case passes its length explicitly,
// as a string built from the bare literal would end at the NUL.
TEST_F(LoggerTest, ValuesAreQuotedOnlyWhenNeeded) {
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"tab\there", R"("tab\there")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"del\x7f", R"("del\x7f")"},
      {"bad\xff", R"("bad\xff")"},
      {"nbsp\u00a0x", R"("nbsp\u00a0x")"},
      {"C:\\path\\x", "C:\\path\\x"},
      {"Grüße,/:-_[]", "Grüße,/:-_[]"},
  };
  for (const auto& c : cases) {
    // The cases share one stream; without emptying it the comparison would also see the earlier
    // records.
    out_.str("");
    // The same text serves as message and as attribute value, which holds both to one quoting
    // rule.
    logger(Level::Info).Info(c.value, {{"k", c.value}});
    EXPECT_EQ(out_.str(),
              "time=2024-03-05T08:37:09.123+00:00 level=INFO msg=" + c.want + " k=" + c.want + "\n")
        << c.value;
  }
}

// The uint is the largest 64-bit value, which would come out as -1 if it passed through a signed
// type. Durations drop leading zero units but keep trailing ones: 4h + 30min gives 4h30m0s. The
// time attribute ends in Z without a fraction, unlike the record's own time.
TEST_F(LoggerTest, ValueKinds) {
  orm::Error err("smtp: verbindung fehlgeschlagen");
  logger(Level::Info)
      .Info("m", {{"text", std::string("x y")},
                  {"int", -42},
                  {"uint", uint64_t{18446744073709551615u}},
                  {"yes", true},
                  {"no", false},
                  {"float", 1.5},
                  {"window", std::chrono::minutes(10)},
                  {"ban", 4h + 30min},
                  {"short", 1500ms},
                  {"error", err},
                  {"at", orm::Time::fromUnix(1709627829)}});
  EXPECT_EQ(out_.str(),
            "time=2024-03-05T08:37:09.123+00:00 level=INFO msg=m text=\"x y\" int=-42 "
            "uint=18446744073709551615 yes=true no=false float=1.5 window=10m0s ban=4h30m0s "
            "short=1.5s error=\"smtp: verbindung fehlgeschlagen\" at=2024-03-05T08:37:09Z\n");
}

// A text attribute is cut to a bounded length with a marker that says how much was left out;
// a cut never splits a UTF-8 sequence.
TEST_F(LoggerTest, LongTextValuesAreCutWithAMarker) {
  // A value of exactly this length stays whole and unquoted; one byte more brings the marker with
  // +1.
  const std::string limit(detail::kMaxValueBytes, 'a');
  // The marker holds a blank, so a cut value is quoted.
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {limit, limit},
      {limit + "b", "\"" + limit + "…(+1 bytes)\""},
      {std::string(1 << 20, 'k'), "\"" + std::string(detail::kMaxValueBytes, 'k') + "…(+" +
                                      std::to_string((1 << 20) - detail::kMaxValueBytes) +
                                      " bytes)\""},
      // "ü" is two bytes; the cut would fall between them, so it goes before.
      {std::string(detail::kMaxValueBytes - 1, 'a') + "ü",
       "\"" + std::string(detail::kMaxValueBytes - 1, 'a') + "…(+2 bytes)\""},
  };
  for (const auto& c : cases) {
    out_.str("");
    logger(Level::Info).Info("m", {{"k", c.value}});
    EXPECT_EQ(out_.str(), "time=2024-03-05T08:37:09.123+00:00 level=INFO msg=m k=" + c.want + "\n")
        << c.value.size();
  }
}

TEST_F(LoggerTest, ThrottleWritesABurstPerKeyAndIntervalThenOneSummary) {
  locale::testsupport::LocaleEnv env;
  // The expected summaries are in English, so the locale that chooses their wording is fixed
  // first.
  env.set("C", std::nullopt, std::nullopt);
  orm::ManualClock t;  // the throttle's; the records keep their fixed time
  Logger log = logger(Level::Info);
  {
    // With a burst of 2, n=0 and n=1 are written and n=2 to n=4 are counted, hence suppressed=3.
    // The block has to end before lines() is read, because the destructor writes the last summary.
    Throttle th(log, 2, 10s, t);
    for (int i = 0; i < 5; ++i) th.Log(Level::Info, "a", "refused", {{"n", i}});
    th.Log(Level::Warn, "b", "other", {});
    th.Log(Level::Debug, "a", "below the level", {});  // neither written nor counted
    // An age equal to the interval already counts as elapsed. Key b is due as well, but it
    // suppressed nothing and so gets no summary.
    t.advance(10s);
    th.Log(Level::Info, "a", "refused", {{"n", 5}});  // a new interval: the summary first
    // n=5 took one of the new interval's two places, so n=6 is written and n=7 is the one
    // suppressed.
    for (int i = 6; i < 8; ++i) th.Log(Level::Info, "a", "refused", {{"n", i}});
  }  // the last interval's count goes out when the throttle ends
  const std::string at = "time=2024-03-05T08:37:09.123+00:00 ";
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                at + "level=INFO msg=refused n=0",
                at + "level=INFO msg=refused n=1",
                at + "level=WARN msg=other",
                at + R"(level=INFO msg="similar messages summarised" message=refused key=a )"
                     "suppressed=3 interval=10s",
                at + "level=INFO msg=refused n=5",
                at + "level=INFO msg=refused n=6",
                at + R"(level=INFO msg="similar messages summarised" message=refused key=a )"
                     "suppressed=1 interval=10s",
            }));
}

TEST_F(LoggerTest, LevelsBelowTheThresholdAreDropped) {
  struct Case {
    Level level;
    std::vector<std::string> want;
  } cases[] = {
      {Level::Debug, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {Level::Info, {"INFO", "WARN", "ERROR"}},
      {Level::Warn, {"WARN", "ERROR"}},
      {Level::Error, {"ERROR"}},
  };
  for (const auto& c : cases) {
    out_.str("");
    Logger l = logger(c.level);
    l.Debug("d");
    l.Info("i");
    l.Warn("w");
    l.Error("e");
    std::vector<std::string> got;
    for (const auto& line : lines()) {
      // Skips the six characters of "level=", so that the text up to the next blank is the level's
      // name.
      auto at = line.find("level=") + 6;
      got.push_back(line.substr(at, line.find(' ', at) - at));
    }
    EXPECT_EQ(got, c.want);
  }
}

// Without a stream even Error counts as disabled, and logging must do nothing. Default() hands out
// such a logger while none is set.
TEST(Logger, DefaultConstructedWritesNothing) {
  Logger l;
  EXPECT_FALSE(l.Enabled(Level::Error));
  l.Error("nowhere");
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  std::ostringstream out;
  Logger l(out, Level::Info);
  constexpr int kThreads = 8, kLines = 300;
  {
    // Leaving the block joins the threads, so the stream is read only after the last write.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&l, t] {
        for (int i = 0; i < kLines; ++i) l.Info("tick", {{"thread", t}, {"i", i}});
      });
  }
  std::istringstream in(out.str());
  int count = 0;
  // Mixed lines would break the whole-line pattern or the total of 8 * 300 = 2400. One digit is
  // enough for threads 0 to 7.
  for (std::string line; std::getline(in, line); ++count)
    EXPECT_THAT(line,
                ::testing::MatchesRegex("time=[^ ]+ level=INFO msg=tick thread=[0-9] i=[0-9]+"));
  EXPECT_EQ(count, kThreads * kLines);
}

// Text that matches no name exactly gives Info: DEBUG does not turn on debug output, and the blank
// before error is not trimmed.
TEST(ParseLevel, ExactLowerCaseNamesOnly) {
  struct Case {
    const char* text;
    Level want;
  } cases[] = {
      {"debug", Level::Debug}, {"info", Level::Info},    {"warn", Level::Warn},
      {"error", Level::Error}, {"DEBUG", Level::Info},   {"Warn", Level::Info},
      {"", Level::Info},       {"warning", Level::Info}, {" error", Level::Info},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.want) << c.text;
}

// The first expected line comes from Setup itself, written through the logger it has just made.
TEST(Setup, DebugFlagOverridesTheLevelAndSaysSo) {
  std::ostringstream out;
  Logger l = logging::Setup("error", true, out);
  EXPECT_EQ(l.level(), Level::Debug);
  l.Debug("danach");
  std::string text = out.str();
  EXPECT_THAT(text, ::testing::MatchesRegex(
                        "time=[^ ]+ level=DEBUG msg=\"debug-modus aktiv \\(-debug Flag\\)\"\n"
                        "time=[^ ]+ level=DEBUG msg=danach\n"));
}

TEST(Setup, WithoutDebugFlagTheTextDecidesAndNothingIsWritten) {
  std::ostringstream out;
  EXPECT_EQ(logging::Setup("warn", false, out).level(), Level::Warn);
  // Upper-case INFO matches no name; it reaches Info through the fallback.
  EXPECT_EQ(logging::Setup("INFO", false, out).level(), Level::Info);
  EXPECT_EQ(out.str(), "");
}

TEST(Print, BecomesAnInfoRecordOfTheDefaultLogger) {
  std::ostringstream out;
  logging::Setup("info", false, out);
  Print("datenbank öffnen: kaputt\n");
  EXPECT_THAT(out.str(),
              ::testing::MatchesRegex("time=[^ ]+ level=INFO msg=\"datenbank öffnen: kaputt\"\n"));

  std::ostringstream quiet;
  logging::Setup("warn", false, quiet);
  Print("dropped");
  EXPECT_EQ(quiet.str(), "");
  // The default logger still writes to the local stream quiet, so it is replaced before that
  // stream is destroyed.
  SetDefault(Logger());
}

// Print uses this form while no default logger is set; it has neither fraction nor offset.
TEST_F(ZoneTest, PlainLinesBeforeSetupCarryLocalDateAndTime) {
  useZone("IST-5:30");
  EXPECT_EQ(detail::plainTimeText(kAt), "2024/03/05 14:07:09");
}

}  // namespace
}  // namespace logging
