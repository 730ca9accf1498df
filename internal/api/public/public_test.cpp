/*
 * Checks the embedded client script from outside: its solver runs in node through a harness, and
 * the answer it posts is held against the service's own proof-of-work check. A second test looks
 * at the text of both builds. The solver test needs node on the path and the harness below
 * PELORIN_PUBLIC_DIR.
 */
#include "internal/api/public/public.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "internal/pipeline/pow.h"
#include "orm/json.h"

namespace publicapi {
namespace {

// Returns what the command wrote to standard output. The exit code is not looked at: a command
// that fails without output gives an empty string, which the caller notices when parsing it.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Writes an embedded build where node can read it.
std::string writeBuild(const std::string& build, const std::string& tag) {
  // Process id and tag keep parallel runs and the parameter pairs from overwriting each other's
  // file.
  std::string path = ::testing::TempDir() + "pelorin-" + std::to_string(::getpid()) + "-" + tag;
  std::ofstream(path, std::ios::binary) << ClientScripts().Find(build)->data;
  return path;
}

// The solver of both builds, in its worker, on the main thread and after a failing worker,
// against the service's proof-of-work check.
class SolverTest : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {};

TEST_P(SolverTest, AgreesWithTheVerifier) {
  const std::string harness = std::string(PELORIN_PUBLIC_DIR) + "/client/solver_harness.mjs";
  const auto& [build, mode] = GetParam();
  {
    std::string script = writeBuild(build, build + "-" + mode);
    {
      // Difficulty 0 needs no search and expects an empty solution; 4 and 12 need a real one.
      for (int difficulty : {0, 4, 12}) {
        // Mode and difficulty are part of the token, so the posted challenge shows that the answer
        // belongs to this run.
        std::string token = "tok-" + mode + "-" + std::to_string(difficulty);
        std::string out = run("node " + harness + " " + script + " " + token + " " +
                              std::to_string(difficulty) + " " + mode);
        std::string where = build + " " + mode + " " + std::to_string(difficulty) + ": " + out;
        auto j = orm::jsonParse(out);
        // These are assertions because the lines after them index into the result.
        ASSERT_TRUE(j) << where;
        ASSERT_EQ((*j)["state"], "success") << where;
        ASSERT_EQ((*j)["posted"].size(), 1u) << where;
        const auto& p = (*j)["posted"][0];
        EXPECT_EQ(p["url"], "http://gateway.test/v1/submit") << where;
        EXPECT_EQ(p["contentType"], "application/json") << where;
        const auto& body = p["body"];
        EXPECT_EQ(body["site"], "site-1") << where;
        EXPECT_EQ(body["challenge"], token) << where;
        EXPECT_EQ(body["hp"], "") << where;
        EXPECT_EQ(body["altcha"], "") << where;
        EXPECT_EQ(body["fields"], orm::json::parse(R"({"name":"Ada","topics":"a, b"})")) << where;
        std::string solution = body["pow_solution"];
        // Only a working worker answers; otherwise the page's thread did the search.
        EXPECT_EQ((*j)["workerAnswers"], mode == "worker" && difficulty > 0 ? 1 : 0) << where;
        if (difficulty == 0) {
          EXPECT_EQ(solution, "") << where;
        } else {
          // The solution is a decimal counter. If it is 9, the loop below proves that 0 to 8 fail,
          // so the solver starts at 0 and skips nothing.
          EXPECT_TRUE(pipeline::VerifyPow(token, solution, difficulty)) << where;
          // The first counter that reaches the difficulty, not just any.
          for (int i = 0; i < std::stoi(solution); ++i)
            ASSERT_FALSE(pipeline::VerifyPow(token, std::to_string(i), difficulty)) << where << i;
        }
      }
    }
    std::remove(script.c_str());
  }
}

// Two builds times three modes give six runs, each with the three difficulties.
INSTANTIATE_TEST_SUITE_P(BuildsAndModes, SolverTest,
                         ::testing::Combine(::testing::Values("pelorin.min.js", "pelorin.src.js"),
                                            ::testing::Values("worker", "inline", "worker-error")));

TEST(ClientScriptTest, BuildsAreStrictSelfContainedScripts) {
  std::string_view compact = ClientScripts().Find("pelorin.min.js")->data;
  std::string_view source = ClientScripts().Find("pelorin.src.js")->data;
  EXPECT_TRUE(compact.starts_with("/*! Vantrel Pelorin Client v0.10.0 */\n"));
  // The search starts at 3 to pass over the opening of the banner itself, so a hit would be a
  // second comment.
  EXPECT_EQ(compact.find("/*", 3), std::string_view::npos) << "only the banner survives";
  // Size limits in bytes, 4 KiB and 9 KiB, that make growth of the script a deliberate decision.
  EXPECT_LT(compact.size(), 4096u);
  EXPECT_LT(source.size(), 9216u);
  for (auto s : {compact, source}) EXPECT_NE(s.find("\"use strict\""), std::string_view::npos);
  EXPECT_NE(source.find("data-gateway-site"), std::string_view::npos);
}

}  // namespace
}  // namespace publicapi
