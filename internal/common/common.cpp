#include "internal/common/common.h"

#include <stdexcept>
#include <vector>

#include "orm/base/random.h"

namespace common {

std::string RandomSecret(std::size_t n) {
  std::string buf(n, '\0');
  if (auto st = orm::randomBytes(buf.data(), n); !st)
    throw std::runtime_error("sichere Zufallsquelle nicht verfügbar: " + st.error().text());
  return orm::base64URLEncode(buf);
}

}  // namespace common
