/*
 * Checks the environment overrides and the data directory without starting the service. The
 * override tests feed applyEnvOverrides from a map, so they do not touch the process environment;
 * the directory test works on the real file system and removes PELORIN_DATA from the process. The
 * HTTP probe is not exercised here.
 */
#include "cmd/app/entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

namespace app {
namespace {

EnvLookup env(std::map<std::string, std::string> vars) {
  // The map is copied into the closure, so the lookup outlives the temporary passed in.
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(EnvOverrides, Port) {
  struct Case {
    std::string value;
    int64_t port;  // 0: refused
  } cases[] = {
      {"+8080", 8080}, {"1", 1},   {"65535", 65535}, {"0", 0},   {"65536", 0},
      {"80a", 0},      {" 80", 0}, {"-1", 0},        {"", 9000}, {"99999999999999999999", 0},
  };
  for (const auto& tc : cases) {
    config::Config cfg;
    // A start value that no variable sets shows that an empty PELORIN_PORT leaves the config's
    // port alone.
    cfg.Port = 9000;
    auto st = applyEnvOverrides(cfg, env({{"PELORIN_PORT", tc.value}}));
    if (tc.port == 0) {
      ASSERT_FALSE(st) << tc.value;
      EXPECT_EQ(st.error().text(), "ungültiger PELORIN_PORT: " + orm::quote(tc.value));
    } else {
      ASSERT_TRUE(st) << tc.value;
      EXPECT_EQ(cfg.Port, tc.port);
    }
  }
}

TEST(EnvOverrides, HostAndCrowdSec) {
  config::Config cfg;
  ASSERT_TRUE(applyEnvOverrides(cfg, env({{"PELORIN_HOST", "0.0.0.0"}})));
  EXPECT_EQ(cfg.Host, "0.0.0.0");
  EXPECT_FALSE(cfg.CrowdSec.Enabled);

  // The URL alone switches reporting on, which then fails its own checks.
  config::Config alone;
  auto st = applyEnvOverrides(alone, env({{"PELORIN_CROWDSEC_URL", "http://127.0.0.1:8080"}}));
  EXPECT_TRUE(alone.CrowdSec.Enabled);
  ASSERT_FALSE(st);
  // The expected text comes from the validator itself, run on a copy, so the test does not pin its
  // wording.
  config::Config probe = alone;
  EXPECT_EQ(st.error().text(), probe.ValidateCrowdSec().error().text());

  config::Config full;
  ASSERT_TRUE(applyEnvOverrides(full, env({{"PELORIN_CROWDSEC_URL", "http://127.0.0.1:8080"},
                                           {"PELORIN_CROWDSEC_MACHINE_ID", "m"},
                                           {"PELORIN_CROWDSEC_PASSWORD", "p"}})));
  EXPECT_EQ(full.CrowdSec.MachineID, "m");
  EXPECT_EQ(full.CrowdSec.Password, "p");

  // A bad port stops before the later variables are read.
  config::Config stopped;
  EXPECT_FALSE(applyEnvOverrides(
      stopped, env({{"PELORIN_PORT", "x"}, {"PELORIN_CROWDSEC_URL", "http://a"}})));
  EXPECT_FALSE(stopped.CrowdSec.Enabled);
}

TEST(DataDir, CreatedWhenGivenElseTheExecutablesFolder) {
  namespace fs = std::filesystem;
  // The process ID keeps parallel runs apart, and the removal clears leftovers from an earlier
  // process with the same ID.
  fs::path base = fs::temp_directory_path() / fmt::format("datadir-{}", ::getpid());
  fs::remove_all(base);
  // Neither "a" nor "b" exists yet, so missing parents must be created too.
  auto dir = resolveDataDir((base / "a" / "b").string());
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, (base / "a" / "b").string());
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  // The umask strips bits from the requested mode: 0750 stays 0750 under 022 but becomes 0700
  // under 077.
  EXPECT_EQ(
      st.st_mode & 0777, 0750u & ~[] {
        // umask can only be read by setting it, so it is zeroed for a moment and put back.
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());

  // A file in the way cannot become the directory.
  {
    // Needs the directory created above, since fopen does not make parents.
    std::FILE* f = std::fopen((base / "a" / "b" / "f").c_str(), "w");
    std::fclose(f);
  }
  auto blocked = resolveDataDir((base / "a" / "b" / "f" / "x").string());
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().text(), ::testing::StartsWith("datenverzeichnis anlegen: "));

  ::unsetenv("PELORIN_DATA");
  auto exe = resolveDataDir("");
  ASSERT_TRUE(exe);
  // Linux exposes the running binary as this symlink, which gives an independent answer to compare
  // with.
  EXPECT_EQ(*exe, fs::read_symlink("/proc/self/exe").parent_path().string());
  fs::remove_all(base);
}

}  // namespace
}  // namespace app
