#include "internal/worker/ticker.h"

#include <gtest/gtest.h>

#include <vector>

namespace worker {
namespace {

using namespace std::chrono_literals;

// Time moves only when the ticker waits or a job says how long it ran (the ticker runs in the
// test's own task, so a wait jumps to its end rather than waiting to be moved past it).
class StepClock final : public orm::Clock {
 public:
  orm::Time now() const override { return orm::Time(); }  // the ticker reads no wall time
  SteadyPoint steady() const override { return now_; }
  bool sleepUntil(const orm::Context& ctx, SteadyPoint t) const override {
    if (ctx.done()) return false;
    if (t > now_) now_ = t;
    return true;
  }
  void run(std::chrono::seconds d) { now_ += d; }
  std::chrono::seconds since(SteadyPoint start) const {
    return std::chrono::duration_cast<std::chrono::seconds>(now_ - start);
  }

 private:
  mutable SteadyPoint now_{};
};

// The start times of the runs, in seconds after the ticker began, for jobs that run as long as
// given (the last duration repeats).
std::vector<int64_t> starts(orm::Duration first, orm::Duration period,
                            std::vector<std::chrono::seconds> durations, size_t runs) {
  StepClock clock;
  const auto origin = clock.steady();
  auto [ctx, stop] = orm::Context::Background().withCancel();
  std::vector<int64_t> out;
  RunTicker(ctx, clock, first, period, [&] {
    out.push_back(clock.since(origin).count());
    clock.run(durations[std::min(out.size(), durations.size()) - 1]);
    if (out.size() == runs) stop->request_stop();
  });
  return out;
}

TEST(Ticker, MergesTicksThatFallDueDuringARun) {
  struct Case {
    const char* name;
    orm::Duration first;
    std::vector<std::chrono::seconds> durations;
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"short runs keep the rhythm", 10s, {1s}, {10, 20, 30, 40}},
      {"a run over two ticks is followed by one run at once", 10s, {25s, 1s}, {10, 35, 40, 50}},
      {"the rerun itself runs over a tick", 10s, {15s, 12s, 1s}, {10, 25, 37, 40}},
      {"a run of exactly one period", 10s, {10s, 1s}, {10, 20, 30, 40}},
      {"a run ending just before a tick", 10s, {9s, 1s}, {10, 20, 30, 40}},
      {"first run at once", 0s, {1s}, {0, 10, 20, 30}},
      {"many periods missed: still one rerun", 10s, {95s, 1s}, {10, 105, 110, 120}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(starts(c.first, 10s, c.durations, c.want.size()), c.want) << c.name;
  }
}

TEST(Ticker, EndsWhenTheContextEnds) {
  StepClock clock;
  auto [ctx, stop] = orm::Context::Background().withCancel();
  stop->request_stop();
  int runs = 0;
  RunTicker(ctx, clock, 0s, 10s, [&] { ++runs; });
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace worker
