#pragma once
// The structured logger of the process: one text line per record on an output stream,
//   time=2026-09-10T12:26:37.123+02:00 level=INFO msg="server started"
//   address=http://127.0.0.1:8080
// with the time in local time, then level and message, then the attributes in the order given.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orm/base/clock.h"
#include "orm/base/error.h"
#include "orm/base/time.h"

namespace logging {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "debug", "warn" and "error" (exactly, case-sensitive) give their level; anything else info.
Level ParseLevel(std::string_view text);

// An attribute value. It views text it is given (a string's characters, an error's text), so a
// Value lives only as long as the call it is written in, like the temporaries of that call.
class Value {
 public:
  Value(std::string_view v) : v_(v) {}
  Value(const char* v) : v_(std::string_view(v)) {}
  Value(const std::string& v) : v_(std::string_view(v)) {}
  // An error is written as its text.
  Value(const orm::Error& e) : v_(std::string_view(e.text())) {}
  // Exactly bool: a pointer must not turn into one.
  template <std::same_as<bool> B>
  Value(B v) : v_(v) {}
  template <std::signed_integral I>
  requires(!std::same_as<I, char>) Value(I v) : v_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>) Value(U v) : v_(static_cast<uint64_t>(v)) {}
  Value(double v) : v_(v) {}
  // Durations are written as duration text ("1h30m0s").
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<orm::Duration>(d)) {}
  Value(const orm::Time& t) : v_(t) {}

  // Appends the value's text, in double quotes with backslash escapes where a log line needs
  // them.
  void appendTo(std::string& out) const;

 private:
  std::variant<std::string_view, int64_t, uint64_t, double, bool, orm::Duration, orm::Time> v_;
};

struct Attr {
  std::string_view key;
  Value value;
};

// A handle to a logger; copies share one output and write whole lines one at a time, so lines
// from concurrent callers never interleave. Safe for concurrent use.
class Logger {
 public:
  // Writes nothing (for code under test that needs a logger but not its output).
  Logger();
  // Writes records at and above `level` to `out`, which must outlive every copy, as does the
  // clock whose wall time dates the records.
  Logger(std::ostream& out, Level level, const orm::Clock& clock = orm::systemClock());

  Level level() const { return level_; }
  bool Enabled(Level l) const { return sink_ && l >= level_; }

  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    LogAttrs(l, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void LogAttrs(Level l, std::string_view msg, std::span<const Attr> attrs) const;

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Debug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Info, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Warn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Error, msg, attrs);
  }

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  Level level_ = Level::Info;
  const orm::Clock* clock_ = &orm::systemClock();
};

// Bounds what a flood of alike records costs: per key (a fixed text of the caller's, never
// outside input), at most `burst` records per interval are written; the rest are counted, and
// the count goes out as one summary line with the next record through the throttle once the
// interval is over, or when the throttle is destroyed. Safe for concurrent use.
class Throttle {
 public:
  // Intervals run on the clock's steady scale; the clock must outlive the throttle.
  Throttle(Logger logger, int burst, std::chrono::nanoseconds interval,
           const orm::Clock& clock = orm::systemClock());
  ~Throttle();
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  void Log(Level l, std::string_view key, std::string_view msg,
           std::initializer_list<Attr> attrs = {});
  // Writes the summaries of the intervals that are over.
  void Flush();

 private:
  struct Entry {
    std::chrono::steady_clock::time_point start;
    int written = 0;
    int64_t suppressed = 0;
    Level level = Level::Info;
    std::string msg;
  };
  struct Summary {
    Level level;
    std::string key, msg;
    int64_t suppressed;
  };
  // Takes the summaries due at now out of the table; requires mu_.
  void takeDue(std::chrono::steady_clock::time_point now, std::vector<Summary>& out, bool all);
  void write(const std::vector<Summary>& due) const;

  Logger logger_;
  const int burst_;
  const std::chrono::nanoseconds interval_;
  const orm::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
};

// Builds the process's logger at the level that `levelText` names (debug whenever `debug` is
// set), writing to `out`, and makes it the process-wide default that Print uses. With `debug`
// set it writes a debug line saying so at once.
Logger Setup(std::string_view levelText, bool debug, std::ostream& out = std::cout);

// Makes `logger` the process-wide default.
void SetDefault(Logger logger);
// The process-wide default logger; one that writes nothing before a default was set.
Logger Default();

// The process's plain logging facility, for text outside any service (such as the final error
// of the program). Once a default logger is set, the text becomes an info record of it (one
// trailing line end dropped); before that it goes to standard error behind the local date and
// time.
void Print(std::string_view text);

}  // namespace logging
