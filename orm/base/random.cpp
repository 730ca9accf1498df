#include "orm/base/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orm {

namespace {
Status fill(void* buf, std::size_t n) {
  if (RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(n)) != 1) {
    char msg[256];
    ERR_error_string_n(ERR_get_error(), msg, sizeof msg);
    return failf("zufallsquelle: {}", msg);
  }
  return {};
}

// Small draws (IDs, nonces) come from a per-thread block of the same source: one call to the
// generator serves hundreds of IDs.
struct Pool {
  unsigned char buf[4096];
  std::size_t pos = sizeof buf;
};
}  // namespace

Status randomBytes(void* out, std::size_t n) {
  if (n > 64) return fill(out, n);
  thread_local Pool pool;
  if (pool.pos + n > sizeof pool.buf) {
    if (auto st = fill(pool.buf, sizeof pool.buf); !st) return st;
    pool.pos = 0;
  }
  std::memcpy(out, pool.buf + pool.pos, n);
  // Bytes handed out are never handed out again.
  std::memset(pool.buf + pool.pos, 0, n);
  pool.pos += n;
  return {};
}

void secureRandom(void* buf, std::size_t n) {
  if (auto st = detail::randomSource(buf, n); !st) {
    std::fprintf(stderr, "sichere Zufallsquelle nicht verfügbar: %s\n", st.error().text().c_str());
    std::fflush(stderr);
    std::abort();
  }
}

}  // namespace orm
