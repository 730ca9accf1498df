// The address parser. An address it accepts must read back as itself: the bare address that
// callers keep is one valid address with an "@", and parsing it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/common/mailaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto addr = common::ParseAddress(text);
  if (!addr) {
    if (!addr.error().text().starts_with("mail: ")) std::abort();
    return 0;
  }
  if (addr->Address.find('@') == std::string::npos) std::abort();
  auto again = common::ParseAddress(addr->Address);
  if (!again || again->Address != addr->Address || !again->Name.empty()) std::abort();
  return 0;
}
