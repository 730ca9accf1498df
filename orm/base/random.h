#pragma once
#include <cstddef>
#include <cstdint>

#include "orm/base/error.h"

namespace orm {

// Fills buf from the system's secure random source.
Status randomBytes(void* buf, std::size_t n);

}  // namespace orm
