#pragma once
// The proof of work: SHA-256 over token ":" solution must start with `difficulty` zero bits.

#include <string_view>

namespace pipeline {

bool VerifyPow(std::string_view token, std::string_view solution, int difficulty);

}  // namespace pipeline
