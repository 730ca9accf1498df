/*
 * Converts between bytes and base64 text through one encoder and one decoder, which the public
 * functions call with an alphabet and a padding flag. The encoder turns three bytes into four
 * characters of six bits each; the decoder collects six bits per character and emits a byte
 * whenever eight are pending. Bad input yields an error with an offset, never partial output.
 */
#include "orm/base/base64.h"

#include <array>

namespace orm {

namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alpha, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto u = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = u(i) << 16 | u(i + 1) << 8 | u(i + 2);
    out += alpha[v >> 18 & 63];
    out += alpha[v >> 12 & 63];
    out += alpha[v >> 6 & 63];
    out += alpha[v & 63];
  }
  size_t rest = in.size() - i;
  // A single left-over byte is filled up with four zero bits: "M" (77) becomes T and Q, then "=="
  // when padded.
  if (rest == 1) {
    unsigned v = u(i) << 16;
    out += alpha[v >> 18 & 63];
    out += alpha[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    unsigned v = u(i) << 16 | u(i + 1) << 8;
    out += alpha[v >> 18 & 63];
    out += alpha[v >> 12 & 63];
    out += alpha[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

Result<std::string> decode(std::string_view in, const char* alpha, bool pad) {
  std::array<int, 256> map;
  map.fill(-1);
  for (int k = 0; k < 64; ++k) map[static_cast<unsigned char>(alpha[k])] = k;
  auto illegal = [](size_t at) { return failf("illegal base64 data at input byte {}", at); };
  size_t end = in.size();
  if (pad) {
    if (in.size() % 4 != 0) return illegal(in.size());
    // At most two "=" are dropped; any other stays in the input and fails the alphabet lookup
    // below.
    if (end > 0 && in[end - 1] == '=') --end;
    if (end > 0 && in[end - 1] == '=') --end;
  } else if (in.size() % 4 == 1) {
    // A lone last character holds six bits, too few for a byte.
    return illegal(in.size() - 1);
  }
  std::string out;
  out.reserve(end * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (size_t k = 0; k < end; ++k) {
    int v = map[static_cast<unsigned char>(in[k])];
    if (v < 0) return illegal(k);
    // Emitted bits stay in acc and may shift off its unsigned top; only the low pending bits are
    // still read.
    acc = acc << 6 | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // Strict: the bits that do not make a whole byte must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return illegal(end - 1);
  return out;
}
}  // namespace

std::string base64Encode(std::string_view data) { return encode(data, kStd, true); }
Result<std::string> base64Decode(std::string_view text) { return decode(text, kStd, true); }
std::string base64URLEncode(std::string_view data) { return encode(data, kURL, false); }
Result<std::string> base64URLDecode(std::string_view text) { return decode(text, kURL, false); }

}  // namespace orm
