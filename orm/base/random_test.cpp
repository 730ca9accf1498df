#include "orm/base/random.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orm/base/crypto.h"
#include "orm/base/id.h"

namespace orm {
namespace {

Status failingSource(void*, std::size_t) {
  return fail(Error("zufallsquelle: getrandom: Funktion nicht implementiert"));
}

// IDs and nonces are drawn behind request boundaries that catch exceptions and answer 500: a
// failing source must end the process there too, not one request.
TEST(RandomSourceDeathTest, AFailingSourceStopsEveryDraw) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name;
    std::function<void()> draw;
  };
  const std::vector<Case> cases = {
      {"ID", [] { (void)NewID(); }},
      {"nonce", [] { (void)encryptValue(*StaticKey(std::string(32, 'k')), "x"); }},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(
        {
          detail::randomSource = &failingSource;
          try {
            c.draw();
          } catch (...) {
          }
        },
        "^sichere Zufallsquelle nicht verfügbar: zufallsquelle: getrandom: Funktion nicht "
        "implementiert\n")
        << c.name;
  }
}

}  // namespace
}  // namespace orm
