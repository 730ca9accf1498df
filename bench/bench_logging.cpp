// Cost of one log line, as every HTTP request with the access log pays it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <streambuf>

#include "internal/logging/logging.h"

namespace {

// Swallows output so only the line's making and the write call are measured.
class NullBuf : public std::streambuf {
 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  int overflow(int c) override { return c; }
};

void BM_AccessLine(benchmark::State& state) {
  NullBuf buf;
  std::ostream out(&buf);
  logging::Logger log(out, logging::Level::Info);
  for (auto _ : state) {
    log.Info("request", {{"method", "POST"},
                         {"path", "/v1/submit"},
                         {"status", 200},
                         {"latency", std::chrono::microseconds(1234)},
                         {"ip", "203.0.113.7"},
                         {"user_agent", "Mozilla/5.0 (X11; Linux x86_64)"}});
  }
}
BENCHMARK(BM_AccessLine);

void BM_DroppedLine(benchmark::State& state) {
  NullBuf buf;
  std::ostream out(&buf);
  logging::Logger log(out, logging::Level::Warn);
  for (auto _ : state) log.Debug("request", {{"path", "/v1/submit"}, {"status", 200}});
}
BENCHMARK(BM_DroppedLine);

}  // namespace

BENCHMARK_MAIN();
