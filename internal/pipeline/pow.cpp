/*
 * Checks a proof of work by counting the zero bits at the start of the digest.
 */
#include "internal/pipeline/pow.h"

#include <bit>

#include "orm/base/digest.h"

namespace pipeline {

namespace {

int leadingZeroBits(const orm::Digest& d) {
  int n = 0;
  for (unsigned char b : d) {
    // Digest bytes 00 39 give 8 + 2 = 10.
    if (b != 0) return n + std::countl_zero(b);
    n += 8;
  }
  return n;
}

}  // namespace

bool VerifyPow(std::string_view token, std::string_view solution, int difficulty) {
  if (difficulty <= 0) return true;
  if (solution.empty()) return false;
  return leadingZeroBits(orm::sha256({token, ":", solution})) >= difficulty;
}

}  // namespace pipeline
