/*
 * Runs zlib's deflate once over the whole input, into a buffer sized in advance, and throws if the
 * stream is not complete after that call.
 */
#pragma once
// Test helper: gzip-compresses text in memory.

#include <zlib.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace reputation::testsupport {

inline std::string gzip(std::string_view plain) {
  z_stream z{};
  // Adding 16 to the window bits selects a gzip header and trailer instead of zlib's.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, plain.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  return out;
}

}  // namespace reputation::testsupport
