/*
 * Fills a buffer from OpenSSL's RAND_bytes and turns a failure into an error Status carrying
 * OpenSSL's message.
 */
#include "orm/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace orm {

Status randomBytes(void* buf, std::size_t n) {
  if (RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(n)) != 1) {
    char msg[256];
    ERR_error_string_n(ERR_get_error(), msg, sizeof msg);
    return failf("zufallsquelle: {}", msg);
  }
  return {};
}

}  // namespace orm
