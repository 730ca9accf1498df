#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/app/process_testing.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::Process;

class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("pelorin-bin-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(BinaryTest, VersionPrintsOneLineWithoutTouchingAnything) {
  // A data directory that cannot be created and a broken config file change nothing.
  std::ofstream(dir_ / "file") << "x";
  std::ofstream(dir_ / "config.json") << "{broken";
  Process p({"-version", "-data", (dir_ / "file" / "sub").string(), "-config",
             (dir_ / "config.json").string()});
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.out(), "Vantrel Pelorin 0.10.0 (Build 85)\n");
  EXPECT_FALSE(fs::exists(dir_ / "file" / "sub"));
}

TEST_F(BinaryTest, FlagErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string stderrHas;
  } cases[] = {
      {{"-nope"}, 2, "flag provided but not defined: -nope\nUsage of "},
      {{"-h"}, 0, "Usage of "},
      {{"-debug=x"}, 2, "invalid boolean value \"x\" for -debug"},
  };
  for (const auto& tc : cases) {
    Process p(tc.args);
    EXPECT_EQ(p.wait(), tc.code);
    EXPECT_THAT(p.err(), HasSubstr(tc.stderrHas));
    EXPECT_EQ(p.out(), "");
  }
}

TEST_F(BinaryTest, BadPortVariableEndsTheStartBeforeLogging) {
  for (std::string value : {"0", "65536", "80a"}) {
    Process p({"-data", dir_.string()}, {{"PELORIN_PORT", value}});
    EXPECT_EQ(p.wait(), 1) << value;
    // Before logging is set up the text goes to standard error behind the local date and time.
    EXPECT_THAT(p.err(), MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                      "ungültiger PELORIN_PORT: \"" + value + "\"\n"));
  }
}

}  // namespace
}  // namespace app
