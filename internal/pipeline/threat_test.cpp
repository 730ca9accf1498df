#include "internal/pipeline/threat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pipeline {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

const orm::Time kStart = orm::Time::fromUnix(1717243200);

// A tracker with the defaults and a hand-moved clock.
struct Fixture {
  orm::ManualClock clock{kStart};
  ThreatTracker tracker{0s, 0, 4h, clock};
};

TEST(ThreatWeight, TableAndUnknownNames) {
  struct Case {
    std::string signal;
    int weight;
  };
  for (const Case& c : std::vector<Case>{{"honeypot", 50},
                                         {"replay", 50},
                                         {"pow ungueltig", 35},
                                         {"altcha ungueltig", 35},
                                         {"challenge ungueltig", 30},
                                         {"site-key/origin unbekannt", 25},
                                         {"reputation", 25},
                                         {"absender-adresse geblockt", 20},
                                         {"zu schnell ausgefuellt", 20},
                                         {"rate-limit", 15},
                                         {"eingabe-haertung", 10},
                                         {"herkunftsland gesperrt", 10},
                                         {"tageskontingent erschöpft", 0},
                                         {"Honeypot", 0},
                                         {"", 0}})
    EXPECT_EQ(Weight(c.signal), c.weight) << c.signal;
}

TEST(ThreatTracker, DefaultsReplaceUnusableSettings) {
  ThreatTracker t(-1s, -5, 0s);
  EXPECT_EQ(t.window(), 10min);
  EXPECT_EQ(t.threshold(), 100);
  ThreatTracker own(90s, 7, 1h);
  EXPECT_EQ(own.window(), 90s);
  EXPECT_EQ(own.threshold(), 7);
}

TEST(ThreatTracker, IgnoresEmptyAddressesAndUnweightedSignals) {
  Fixture f;
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(f.tracker.Record("", "honeypot"));
    EXPECT_FALSE(f.tracker.Record("192.0.2.1", "tageskontingent erschöpft"));
  }
  EXPECT_EQ(f.tracker.size(), 0u);
}

TEST(ThreatTracker, TwoHoneypotsMakeADetectionThenTheCoolDownHolds) {
  Fixture f;
  EXPECT_FALSE(f.tracker.Record("192.0.2.1", "honeypot"));
  f.clock.set(kStart.add(30s));
  auto d = f.tracker.Record("192.0.2.1", "honeypot");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->IP, "192.0.2.1");
  EXPECT_EQ(d->Score, 100);
  EXPECT_EQ(d->Events, 2);
  EXPECT_EQ(d->Window, 10min);
  EXPECT_THAT(d->Signals, ElementsAre("honeypot x2"));

  // The window is not reset by the report: the score grows, but the cool-down suppresses.
  f.clock.set(kStart.add(90s));
  EXPECT_FALSE(f.tracker.Record("192.0.2.1", "honeypot"));
  // Another address has its own window.
  EXPECT_FALSE(f.tracker.Record("192.0.2.2", "honeypot"));
}

TEST(ThreatTracker, SignalsAreCountedAndSortedByName) {
  Fixture f;
  EXPECT_FALSE(f.tracker.Record("198.51.100.7", "rate-limit"));
  EXPECT_FALSE(f.tracker.Record("198.51.100.7", "challenge ungueltig"));
  EXPECT_FALSE(f.tracker.Record("198.51.100.7", "rate-limit"));
  EXPECT_FALSE(f.tracker.Record("198.51.100.7", "rate-limit"));
  auto d = f.tracker.Record("198.51.100.7", "challenge ungueltig");  // 15*3 + 30*2 = 105
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Score, 105);
  EXPECT_EQ(d->Events, 5);
  EXPECT_THAT(d->Signals, ElementsAre("challenge ungueltig x2", "rate-limit x3"));
}

TEST(ThreatTracker, FourChallengeSignalsWithinTheWindow) {
  Fixture f;
  for (int i = 0; i < 3; ++i) {
    f.clock.set(kStart.add(std::chrono::minutes(3 * i)));
    EXPECT_FALSE(f.tracker.Record("203.0.113.9", "challenge ungueltig")) << i;
  }
  f.clock.set(kStart.add(9min + 59s));
  auto d = f.tracker.Record("203.0.113.9", "challenge ungueltig");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Score, 120);
}

TEST(ThreatTracker, AnEndedWindowStartsAgainButKeepsTheReportTime) {
  Fixture f;  // window 10 min, cool-down 4 h
  f.tracker.Record("192.0.2.1", "honeypot");
  ASSERT_TRUE(f.tracker.Record("192.0.2.1", "honeypot"));

  // Exactly one window length later the window starts again at 0.
  f.clock.set(kStart.add(10min));
  EXPECT_FALSE(f.tracker.Record("192.0.2.1", "honeypot"));  // score 50
  // Score 100 again, but the report of the old window is within the cool-down.
  EXPECT_FALSE(f.tracker.Record("192.0.2.1", "honeypot"));

  // Once the cool-down has passed, a full window reports again.
  f.clock.set(kStart.add(4h));
  EXPECT_FALSE(f.tracker.Record("192.0.2.1", "honeypot"));
  auto d = f.tracker.Record("192.0.2.1", "replay");
  ASSERT_TRUE(d);
  EXPECT_THAT(d->Signals, ElementsAre("honeypot", "replay"));
  EXPECT_EQ(d->Events, 2);
}

TEST(ThreatTracker, ShortCoolDownAllowsAnotherDetectionInTheSameWindow) {
  orm::ManualClock clock{kStart};
  ThreatTracker t(10min, 100, 1min, clock);
  t.Record("192.0.2.1", "honeypot");
  ASSERT_TRUE(t.Record("192.0.2.1", "honeypot"));
  clock.set(kStart.add(59s));
  EXPECT_FALSE(t.Record("192.0.2.1", "eingabe-haertung"));
  clock.set(kStart.add(1min));
  auto d = t.Record("192.0.2.1", "eingabe-haertung");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Score, 120);
  EXPECT_THAT(d->Signals, ElementsAre("eingabe-haertung x2", "honeypot x2"));
}

TEST(ThreatTracker, AWindowEndsExactlyOneWindowLengthAfterItsStart) {
  orm::ManualClock clock{kStart};
  ThreatTracker t(10min, 100, 0s, clock);
  t.Record("192.0.2.1", "honeypot");
  clock.set(kStart.add(10min - 1ns));
  auto d = t.Record("192.0.2.1", "honeypot");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Score, 100);
  clock.set(kStart.add(10min));
  EXPECT_FALSE(t.Record("192.0.2.1", "honeypot"));  // a new window: score 50
}

TEST(ThreatTracker, ExactlyTheBoundDoesNotSweep) {
  orm::ManualClock clock{kStart};
  ThreatTracker t(10min, 100, 0s, clock);
  for (size_t i = 0; i < ThreatTracker::kSweepAbove; ++i)
    t.Record("10.0." + std::to_string(i), "rate-limit");
  clock.set(kStart.add(10min));  // every window has ended
  t.Record("192.0.2.1", "rate-limit");
  EXPECT_EQ(t.size(), ThreatTracker::kSweepAbove + 1);
  t.Record("192.0.2.2", "rate-limit");
  EXPECT_EQ(t.size(), 2u);
}

TEST(ThreatTracker, SweepsExpiredAddressesOnlyAboveTheBound) {
  orm::ManualClock clock{kStart};
  ThreatTracker t(10min, 100, 1h, clock);
  // Below the bound, expired windows stay.
  t.Record("10.1.0.1", "rate-limit");
  clock.set(kStart.add(20min));
  t.Record("10.1.0.2", "rate-limit");
  EXPECT_EQ(t.size(), 2u);

  // A flood at the start (crossing the bound sweeps once; nothing has expired yet).
  clock.set(kStart);
  for (size_t i = 0; i < ThreatTracker::kSweepAbove; ++i)
    t.Record("10.0." + std::to_string(i), "rate-limit");
  // A reported address stays while its cool-down runs.
  t.Record("192.0.2.1", "honeypot");
  ASSERT_TRUE(t.Record("192.0.2.1", "honeypot"));
  // A second flood five minutes later doubles the table: swept once more, nothing expired.
  clock.set(kStart.add(5min));
  for (size_t i = 0; i < ThreatTracker::kSweepAbove; ++i)
    t.Record("10.2." + std::to_string(i), "rate-limit");
  const size_t full = 2 * ThreatTracker::kSweepAbove + 3;
  ASSERT_EQ(t.size(), full);

  // The first flood's windows have ended, but the last sweep was only five minutes ago: a new
  // address does not scan the table again.
  clock.set(kStart.add(10min));
  t.Record("192.0.2.98", "rate-limit");
  EXPECT_EQ(t.size(), full + 1);

  // A window length after the last sweep, a new window sweeps every expired address that is not
  // within its cool-down: both floods and 10.1.0.1.
  clock.set(kStart.add(15min));
  t.Record("192.0.2.99", "rate-limit");
  EXPECT_EQ(t.size(), 4u);  // 10.1.0.2, 192.0.2.1, .98, .99
}

TEST(ThreatTracker, SweepsSoonerWhenTheTableHasDoubled) {
  orm::ManualClock clock{kStart};
  ThreatTracker t(10min, 100, 0s, clock);
  for (size_t i = 0; i <= ThreatTracker::kSweepAbove; ++i)
    t.Record("10.0." + std::to_string(i), "rate-limit");
  clock.set(kStart.add(1min));
  t.Record("192.0.2.1", "rate-limit");  // the first sweep keeps all of them
  const size_t doubled = 2 * (ThreatTracker::kSweepAbove + 1);
  for (size_t i = 0; t.size() < doubled; ++i) t.Record("10.1." + std::to_string(i), "rate-limit");
  ASSERT_EQ(t.size(), doubled);

  // Only a minute after the last sweep, but the table has doubled since: the first flood's
  // windows, made at the start, are gone.
  clock.set(kStart.add(10min));
  t.Record("192.0.2.2", "rate-limit");
  EXPECT_EQ(t.size(), doubled - (ThreatTracker::kSweepAbove + 1) + 1);
}

}  // namespace
}  // namespace pipeline
