/*
 * Tests the notify protocol against real datagram sockets, mostly with a clock that jumps to the
 * end of each wait instead of sleeping. Env sets the variables the watchdog reads, NotifySocket
 * queues what it sends, and FakeTiming records the waits and ends the context after a chosen
 * number of them. The watchdog runs in the test's own task, so a test reads the datagrams and the
 * log after run has returned. The environment belongs to the whole process, so these tests must
 * not run in parallel threads.
 */
#include "internal/watchdog/watchdog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include "orm/base/id.h"

namespace watchdog::detail {
namespace {

// Log texts are asserted in English, whatever the machine's locale.
[[maybe_unused]] const bool kEnglish = ::setenv("LC_ALL", "C", 1) == 0;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sets environment variables for one test and puts the old values back.
class Env {
 public:
  // Passing nullopt unsets the variable. Only the first call for a name saves the old value, so
  // setting it twice still restores what was there before the test.
  void set(const char* name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      // nullopt records that the variable was unset, so the destructor removes it again instead of
      // leaving it empty.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // Runs when a failed ASSERT leaves the test early too, so the next test does not inherit the
  // variables.
  ~Env() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The service manager's side: a datagram socket at a path or in the abstract namespace.
class NotifySocket {
 public:
  // Binds at once, so datagrams sent later wait in the socket's queue until received() fetches
  // them, and no second thread is needed.
  explicit NotifySocket(bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Part of a fresh ID gives each socket a name of its own.
    std::string id = orm::NewID().String().substr(24);
    if (abstract) {
      name_ = "@pelorin-test-" + id;
    } else {
      dir_ = std::filesystem::temp_directory_path() / ("pelorin-notify-" + id);
      std::filesystem::create_directory(dir_);
      name_ = (dir_ / "notify.sock").string();
    }
    std::memcpy(addr.sun_path, name_.data(), name_.size());
    if (abstract) addr.sun_path[0] = '\0';
    // Counts the length as sdNotify does. Every byte of an abstract name matters, so a trailing
    // zero counted on one side only would make two different names.
    const auto len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + (abstract ? 0 : 1));
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0)
      throw std::runtime_error("notify socket: bind failed");
  }
  ~NotifySocket() {
    ::close(fd_);
    // Closing a bound socket leaves its file behind; removing the directory takes the file with
    // it. dir_ is empty for an abstract name, which has no file.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  const std::string& name() const { return name_; }
  // Every datagram received so far.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    // Bytes of a datagram beyond the buffer would be lost, but the protocol's states are far
    // shorter than 256.
    char buf[256];
    for (;;) {
      // Does not block, so an empty queue ends the loop instead of hanging the test. Each call
      // takes one whole datagram, so the entries match the sends one to one.
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  std::string name_;
  std::filesystem::path dir_;
};

// Time that moves only by the watchdog's own waits; after `until` waits the context ends.
struct FakeTiming {
  // Starts at the clock's epoch, which is enough because the watchdog only uses differences and
  // later points.
  Clock::time_point now{};
  std::vector<orm::Duration> waits;
  // A backstop for tests that expect run to return by itself: if it kept waiting, the context
  // would end after 1000 waits.
  size_t until = 1000;
  std::shared_ptr<std::stop_source> stop;
  std::function<void(size_t)> onWait;

  // The watchdog runs in the test's own task, so its waits cannot be ended from outside as a
  // ManualClock's are: this clock jumps to each wait's end and counts it.
  struct Steps final : orm::Clock {
    explicit Steps(FakeTiming* t) : t(t) {}
    orm::Time now() const override { return orm::Time(); }  // the watchdog reads no wall time
    SteadyPoint steady() const override { return t->now; }
    bool sleepUntil(const orm::Context& ctx, SteadyPoint end) const override {
      t->waits.push_back(end - t->now);
      // Jumping exactly to end means that no tick is overrun, so the recorded waits come out as
      // exact multiples of the configured values.
      t->now = end;
      if (t->onWait) t->onWait(t->waits.size());
      // The wait that reaches the limit is still recorded but then returns false. With until = 4,
      // only three waits are followed by a cycle of checks.
      if (t->waits.size() >= t->until) t->stop->request_stop();
      return !ctx.done();
    }
    // Points back to the enclosing object, because sleepUntil is const and must still change the
    // time. A copied FakeTiming would have a clock that drives the original.
    FakeTiming* t;
  } clock{this};
};

// Adapts a function that has no use for the context to the SelfCheck signature.
SelfCheck check(std::string name, std::function<orm::Status()> f) {
  return SelfCheck{std::move(name), [f = std::move(f)](const orm::Context&) { return f(); }};
}

// Calls the public Run with the system clock. The period is set on purpose, to show that it starts
// nothing without a socket.
TEST(Watchdog, WithoutNotifySocketNothingRuns) {
  Env env;
  env.set("NOTIFY_SOCKET", std::nullopt);
  env.set("WATCHDOG_USEC", "30000000");
  int runs = 0;
  watchdog::Run(orm::Context::Background(), logging::Logger(), {check("db", [&] {
                  ++runs;
                  return orm::Status{};
                })});
  EXPECT_EQ(runs, 0);
}

// Without a watchdog period: ready once the checks pass, then nothing more, not even at the end.
TEST(Watchdog, ReadyAfterTheFirstPassingChecks) {
  for (bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract" : "path");
    NotifySocket sock(abstract);
    Env env;
    env.set("NOTIFY_SOCKET", sock.name());
    env.set("WATCHDOG_USEC", std::nullopt);
    env.set("WATCHDOG_PID", std::nullopt);
    int dbRuns = 0;
    std::vector<SelfCheck> checks{check("http", [] { return orm::Status{}; }),
                                  check("db", [&]() -> orm::Status {
                                    // Fails in cycles 1 and 2 and passes in cycle 3, which gives
                                    // the two waits of 200 ms expected below.
                                    if (++dbRuns < 3) return orm::fail(orm::Error("down"));
                                    return {};
                                  })};
    auto [ctx, stop] = orm::Context::Background().withCancel();
    FakeTiming t{.stop = stop};
    std::ostringstream log;
    run(ctx, logging::Logger(log, logging::Level::Debug), checks, t.clock);

    EXPECT_EQ(sock.received(), std::vector<std::string>{"READY=1"});
    EXPECT_EQ(t.waits, (std::vector<orm::Duration>{200ms, 200ms}));
    const std::string out = log.str();
    const std::string waiting =
        "level=DEBUG msg=\"watchdog: waiting for first successful self-check\" "
        "error=\"check db: down\"\n";
    ASSERT_NE(out.find(waiting), std::string::npos) << out;
    // Searching again from one character past the first match shows that the line was logged a
    // second time, for the second failed cycle.
    EXPECT_NE(out.find(waiting, out.find(waiting) + 1), std::string::npos) << out;
    EXPECT_NE(out.find("level=INFO msg=\"watchdog: reported ready\" interval=0s\n"),
              std::string::npos)
        << out;
  }
}

// With WATCHDOG_USEC: a signal every half period while the checks pass, none for a failing
// cycle, STOPPING=1 at the end.
TEST(Watchdog, PetsWhileTheChecksPass) {
  NotifySocket sock(false);
  Env env;
  env.set("NOTIFY_SOCKET", sock.name());
  // 30 s halved gives 15 s between ticks, and halved again the budget of 7.5 s for each cycle.
  env.set("WATCHDOG_USEC", "30000000");
  env.set("WATCHDOG_PID", std::to_string(::getpid()));
  int cycle = 0;
  std::vector<orm::Duration> budgets;
  std::vector<SelfCheck> checks{SelfCheck{"db", [&](const orm::Context& c) -> orm::Status {
                                            ++cycle;
                                            // The deadline lies on the real steady clock, not on
                                            // the fake one, so it is compared with the real time.
                                            budgets.push_back(*c.deadline() - Clock::now());
                                            if (cycle == 3) return orm::fail(orm::Error("locked"));
                                            return {};
                                          }}};
  auto [ctx, stop] = orm::Context::Background().withCancel();
  FakeTiming t{.until = 4, .stop = stop};
  std::ostringstream log;
  run(ctx, logging::Logger(log, logging::Level::Debug), checks, t.clock);

  // Cycle 1 makes ready, cycles 2-4 follow the first three ticks; the fourth wait ends it.
  EXPECT_EQ(sock.received(),
            (std::vector<std::string>{"READY=1", "WATCHDOG=1", "WATCHDOG=1", "STOPPING=1"}));
  // Four equal waits show that the failed third cycle did not change the rhythm.
  EXPECT_EQ(t.waits, (std::vector<orm::Duration>{15s, 15s, 15s, 15s}));
  // A little real time passes between setting the deadline and reading it, so the budget is tested
  // as a range just below 7.5 s.
  for (auto b : budgets) {
    EXPECT_LE(b, 7500ms);
    EXPECT_GT(b, 7s);
  }
  EXPECT_NE(log.str().find("level=ERROR msg=\"watchdog: self-check failed -- withholding "
                           "watchdog signal\" error=\"check db: locked\"\n"),
            std::string::npos)
      << log.str();
  EXPECT_NE(log.str().find("interval=15s"), std::string::npos);
}

TEST(Watchdog, PetInterval) {
  struct Case {
    std::optional<std::string> usec;
    orm::Duration want;
    bool warns;
  };
  // Unset and empty both mean no period and give no warning. The largest 64-bit value exercises
  // the cap: it is cut to max / 1000 first, so multiplying by 1000 stays in range.
  const std::vector<Case> cases = {
      {std::nullopt, 0s, false},
      {"", 0s, false},
      {"30000000", 15s, false},
      {"4000000", 2s, false},
      {"+4000000", 2s, false},
      {"1000000", 1s, false},  // half a second, raised to one
      {"1", 1s, false},
      {"9223372036854775807", orm::Duration(std::numeric_limits<int64_t>::max() / 1000 * 1000 / 2),
       false},
      {"abc", 0s, true},
      {"0", 0s, true},
      {"-5", 0s, true},
      {"12s", 0s, true},
      {" 5", 0s, true},
      {"99999999999999999999", 0s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usec.value_or("(unset)"));
    Env env;
    env.set("WATCHDOG_USEC", c.usec);
    std::ostringstream log;
    EXPECT_EQ(petInterval(logging::Logger(log, logging::Level::Debug)), c.want);
    EXPECT_EQ(log.str().find("level=WARN msg=\"watchdog: unreadable WATCHDOG_USEC -- petting "
                             "disabled\" value=") != std::string::npos,
              c.warns)
        << log.str();
  }
}

// Zero selects the default. 1 s is the shortest nonzero interval that petInterval returns, so 500
// ms is the tightest budget run hands out.
TEST(Watchdog, CheckTimeout) {
  EXPECT_EQ(checkTimeout(0s), 5s);
  EXPECT_EQ(checkTimeout(15s), 7500ms);
  EXPECT_EQ(checkTimeout(1s), 500ms);
}

// The failing check stands first, so secondRan stays false only if the cycle ends there.
TEST(Watchdog, CheckErrorNamesTheCheckAndKeepsTheCause) {
  const orm::Error cause("timeout");
  bool secondRan = false;
  auto st = runChecks(orm::Context::Background(),
                      {check("http", [&]() -> orm::Status { return orm::fail(cause); }),
                       check("db",
                             [&] {
                               secondRan = true;
                               return orm::Status{};
                             })},
                      0s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "check http: timeout");
  // The added prefix must not hide the cause: orm::is still finds the original error inside the
  // wrapped one.
  EXPECT_TRUE(orm::is(st.error(), cause));
  EXPECT_FALSE(secondRan);
}

TEST(Watchdog, WatchdogPid) {
  struct Case {
    std::string pid;
    std::vector<std::string> want;
    bool warns;
  };
  // The foreign PID is only compared with our own, so no process needs to have it. Unreadable text
  // counts as no PID, so that case reports ready without a warning.
  const std::vector<Case> cases = {
      {std::to_string(::getpid() + 1), {}, true},
      {"not-a-number", {"READY=1"}, false},
      {std::to_string(::getpid()), {"READY=1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    NotifySocket sock(false);
    Env env;
    env.set("NOTIFY_SOCKET", sock.name());
    env.set("WATCHDOG_PID", c.pid);
    env.set("WATCHDOG_USEC", std::nullopt);
    int runs = 0;
    auto [ctx, stop] = orm::Context::Background().withCancel();
    FakeTiming t{.stop = stop};
    std::ostringstream log;
    run(ctx, logging::Logger(log, logging::Level::Debug),
        {check("db",
               [&] {
                 ++runs;
                 return orm::Status{};
               })},
        t.clock);
    EXPECT_EQ(sock.received(), c.want);
    // A mismatch returns before the first cycle; otherwise the single passing check runs once, as
    // there is no period to repeat it.
    EXPECT_EQ(runs, c.warns ? 0 : 1);
    EXPECT_EQ(log.str().find(fmt::format("level=WARN msg=\"watchdog: WATCHDOG_PID does not match "
                                         "this process -- disabled\" watchdog_pid={} pid={}\n",
                                         c.pid, ::getpid())) != std::string::npos,
              c.warns)
        << log.str();
  }
}

// A socket nobody listens on: each failure is logged and the watchdog goes on.
TEST(Watchdog, NotifyFailuresAreLogged) {
  Env env;
  const std::string missing =
      (std::filesystem::temp_directory_path() / ("pelorin-none-" + orm::NewID().String())).string();
  // Nothing is bound at this path, so connect fails for each state.
  env.set("NOTIFY_SOCKET", missing);
  env.set("WATCHDOG_USEC", "2000000");
  env.set("WATCHDOG_PID", std::nullopt);
  auto [ctx, stop] = orm::Context::Background().withCancel();
  // The empty list of checks passes every time: READY=1 goes first, the first wait leads to
  // WATCHDOG=1, and the second ends the context and leads to STOPPING=1.
  FakeTiming t{.until = 2, .stop = stop};
  std::ostringstream log;
  run(ctx, logging::Logger(log, logging::Level::Debug), {}, t.clock);
  const std::string out = log.str();
  for (const char* state : {"READY=1", "WATCHDOG=1", "STOPPING=1"}) {
    EXPECT_NE(out.find(fmt::format("level=WARN msg=\"watchdog: sd_notify failed\" state=\"{}\" "
                                   "error=\"dial unixgram {}: connect: No such file or directory\"",
                                   state, missing)),
              std::string::npos)
        << out;
  }
  EXPECT_EQ(t.waits, (std::vector<orm::Duration>{1s, 1s}));
}

// Both are turned away before a socket is opened; 200 bytes are more than the 108 that sun_path
// holds on Linux.
TEST(Watchdog, SdNotifyRejectsBadPaths) {
  EXPECT_FALSE(sdNotify("", "READY=1"));
  EXPECT_FALSE(sdNotify(std::string(200, 'a'), "READY=1"));
}

// The real waits: a cancelled context ends the readiness wait at once.
TEST(Watchdog, CancelEndsTheReadinessWait) {
  NotifySocket sock(true);
  Env env;
  env.set("NOTIFY_SOCKET", sock.name());
  env.set("WATCHDOG_USEC", std::nullopt);
  env.set("WATCHDOG_PID", std::nullopt);
  auto [ctx, stop] = orm::Context::Background().withCancel();
  int runs = 0;
  watchdog::Run(ctx, logging::Logger(), {check("db", [&]() -> orm::Status {
                  // The first failure is followed by a real wait of 200 ms. The second cancels ctx
                  // from inside the check, so run returns before it waits again and no third cycle
                  // starts.
                  if (++runs == 2) stop->request_stop();
                  return orm::fail(orm::Error("down"));
                })});
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(sock.received().empty());
}

}  // namespace
}  // namespace watchdog::detail
