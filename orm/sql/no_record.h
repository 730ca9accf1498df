#pragma once
// The error of a read or write that found no row to act on.

#include "orm/base/error.h"

namespace orm {

inline const Error ErrNoRecord{"orm: nicht gefunden"};

}  // namespace orm
