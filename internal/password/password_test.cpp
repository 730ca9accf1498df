/*
 * Tests Hash and Check against each other, with hashes made directly by the argon2 library
 * standing in for ones stored under other parameters. The earlier tests look at the encoded text
 * and at how Check answers right, wrong and malformed input. The last two take every run slot
 * through HoldRuns, start Check on a second thread and wait until it is queued; then one frees the
 * slots and the other cancels the context.
 */
#include "internal/password/password.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "internal/common/common.h"

namespace password {
namespace {

TEST(Password, HashIsArgon2idWithTheServiceParameters) {
  auto hash = Hash("correct horse battery");
  ASSERT_TRUE(hash) << hash.error().text();
  // $argon2id$v=19$m=65536,t=1,p=4$<16-byte salt: 22 chars>$<32-byte key: 43 chars>
  ASSERT_EQ(hash->rfind("$argon2id$v=19$m=65536,t=1,p=4$", 0), 0u) << *hash;
  // What follows the prefix is salt, dollar sign and key. Unpadded base64 carries 6 bits a
  // character, so 16 bytes need 128 / 6, rounded up to 22, and 32 bytes need 256 / 6, rounded up
  // to 43.
  const std::string rest = hash->substr(std::string("$argon2id$v=19$m=65536,t=1,p=4$").size());
  const auto dollar = rest.find('$');
  ASSERT_NE(dollar, std::string::npos);
  EXPECT_EQ(dollar, 22u);
  EXPECT_EQ(rest.size() - dollar - 1, 43u);
  EXPECT_EQ(rest.find_first_of("=-_"), rest.npos) << "unpadded standard base64 only";

  auto again = Hash("correct horse battery");
  ASSERT_TRUE(again);
  EXPECT_NE(*hash, *again) << "each hash has its own salt";
}

orm::Status failingSource(void*, std::size_t) { return orm::fail(orm::Error("getrandom: kaputt")); }

// An exception would reach a request boundary and end as one failed request; the salt follows
// the rule for every secret instead.
TEST(PasswordDeathTest, FailingRandomSourceStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so the replaced random source does not reach the other
  // tests. The catch-all swallows an exception, so a Hash that threw would leave the child alive
  // and fail the test.
  EXPECT_DEATH(
      {
        orm::detail::randomSource = &failingSource;
        try {
          (void)Hash("correct horse battery");
        } catch (...) {
        }
      },
      "^sichere Zufallsquelle nicht verfügbar: getrandom: kaputt\n");
}

// A hash made elsewhere with other parameters (and the ones the service uses).
std::string hashWith(uint32_t t, uint32_t mKiB, uint32_t p, std::string_view password) {
  const std::string salt = "sixteen byte slt";
  char out[256];
  EXPECT_EQ(argon2id_hash_encoded(t, mKiB, p, password.data(), password.size(), salt.data(),
                                  salt.size(), 32, out, sizeof out),
            ARGON2_OK);
  return out;
}

TEST(Password, CheckReadsTheParametersFromTheStoredText) {
  const auto bg = orm::Context::Background();
  auto own = Hash("s3cret-pass");
  ASSERT_TRUE(own);
  struct Case {
    std::string name, encoded, password;
    bool match;
  };
  const Case cases[] = {
      {"own hash", *own, "s3cret-pass", true},
      {"own hash, wrong password", *own, "s3cret-pasS", false},
      {"own hash, empty password", *own, "", false},
      {"cheap parameters", hashWith(2, 8, 1, "s3cret-pass"), "s3cret-pass", true},
      {"cheap parameters, wrong password", hashWith(2, 8, 1, "s3cret-pass"), "other", false},
  };
  for (const auto& c : cases) {
    auto got = Check(bg, c.password, c.encoded);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.match) << c.name;
  }
}

TEST(Password, MalformedOrForeignHashIsAnError) {
  const auto bg = orm::Context::Background();
  auto own = Hash("s3cret-pass");
  ASSERT_TRUE(own);
  std::string argon2i = *own;
  // The first ten characters name the variant; swapping only them leaves parameters, salt and key
  // well formed.
  argon2i.replace(0, 10, "$argon2i$");
  for (const std::string& encoded : {std::string(), std::string("hash"), own->substr(0, 40),
                                     argon2i, std::string("$2y$10$abcdefghijklmnopqrstuv")}) {
    auto got = Check(bg, "s3cret-pass", encoded);
    EXPECT_FALSE(got) << encoded;
  }
}

TEST(Password, RunsBeyondTheLimitWaitTheirTurn) {
  ASSERT_GE(RunLimit(), 1u);
  const std::string hash = hashWith(1, 8, 1, "pw");
  // Declared outside the block because a future from std::async waits for its task when destroyed,
  // and this task cannot finish before hold returns the slots.
  std::future<orm::Result<bool>> check;
  {
    detail::HoldRuns hold;
    check = std::async(std::launch::async,
                       [&] { return Check(orm::Context::Background(), "pw", hash); });
    // Without this wait, the timeout below could just mean that the thread had not reached Check
    // yet.
    hold.awaitWaiting(1);
    EXPECT_EQ(check.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  auto got = check.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*got);
}

TEST(Password, AWaitingCheckEndsWithItsContext) {
  const std::string hash = hashWith(1, 8, 1, "pw");
  auto [ctx, stop] = orm::Context::Background().withCancel();
  std::future<orm::Result<bool>> check;
  {
    detail::HoldRuns hold;
    check = std::async(std::launch::async, [&] { return Check(ctx, "pw", hash); });
    hold.awaitWaiting(1);
    stop->request_stop();
    // Fetched while hold still has every slot, so only the cancelled context can have ended the
    // wait.
    auto got = check.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(orm::is(got.error(), orm::ErrCanceled)) << got.error().text();
  }
}

}  // namespace
}  // namespace password
