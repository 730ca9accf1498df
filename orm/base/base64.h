#pragma once
// Strict base64: the standard padded alphabet, and unpadded base64url.

#include <string>
#include <string_view>

#include "orm/base/error.h"

namespace orm {

std::string base64Encode(std::string_view data);
// Refuses characters outside the alphabet, wrong padding and non-zero trailing bits.
Result<std::string> base64Decode(std::string_view text);
std::string base64URLEncode(std::string_view data);  // unpadded
// Refuses "=" and characters of the other alphabet.
Result<std::string> base64URLDecode(std::string_view text);

}  // namespace orm
