#pragma once
// HMAC-SHA-256 and SHA-256 through OpenSSL's provider API; the algorithms are fetched once.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace orm {

using Digest = std::array<unsigned char, 32>;

Digest hmacSHA256(std::string_view key, std::string_view data);
// SHA-256 over the concatenation of parts.
Digest sha256(std::initializer_list<std::string_view> parts);
// Lower-case hex of SHA-256 over text.
std::string sha256Hex(std::string_view text);

}  // namespace orm
