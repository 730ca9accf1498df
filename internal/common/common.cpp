#include "internal/common/common.h"

#include <cstdio>
#include <cstdlib>

namespace common {

std::string RandomSecret(std::size_t n) {
  std::string buf(n, '\0');
  if (auto st = detail::randomSource(buf.data(), n); !st) {
    // Not an exception: a request boundary would turn it into one failed request and go on.
    std::fprintf(stderr, "sichere Zufallsquelle nicht verfügbar: %s\n", st.error().text().c_str());
    std::fflush(stderr);
    std::abort();
  }
  return orm::base64URLEncode(buf);
}

}  // namespace common
