// The configuration decoder, through LoadFrom on a real file. A refused file stays as it was;
// an accepted one (completed with its missing secrets or not) loads again to the same record.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/config/codec.h"
#include "internal/config/config.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::string& path() {
  static const std::string p = [] {
    std::string dir = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    static std::string tmpl = dir + "/pelorin-fuzz-config-XXXXXX";
    check(mkdtemp(tmpl.data()) != nullptr);
    std::atexit([] { std::filesystem::remove_all(tmpl); });
    return tmpl + "/config.json";
  }();
  return p;
}

std::string read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string text(const config::Config& c) { return orm::jsonDump(config::detail::encode(c)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string& p = path();
  std::filesystem::remove(p);
  {
    std::ofstream out(p, std::ios::binary);
    out << input;
  }
  std::ostringstream console;
  auto cfg = config::LoadFrom(p, console);
  if (!cfg) {
    check(read(p) == input);
    check(console.str().empty());
    return 0;
  }
  std::ostringstream quiet;
  auto again = config::LoadFrom(p, quiet);
  check(again.has_value());
  check(quiet.str().empty());
  check(text(*again) == text(*cfg));
  return 0;
}
