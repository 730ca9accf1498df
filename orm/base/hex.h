#pragma once
// Hex digits: lower case unless a format asks for upper (percent and Q-encoding), and one
// reading of a digit for every decoder.

#include <span>
#include <string>

namespace orm {

// Two hex digits per byte.
std::string hexEncode(std::span<const unsigned char> bytes, bool upper = false);
// Appends the two hex digits of b.
void appendHexByte(std::string& out, unsigned char b, bool upper = false);
// The value of one hex digit of either case; -1 when c is none.
int hexValue(char c);

}  // namespace orm
