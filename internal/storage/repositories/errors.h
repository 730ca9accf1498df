#pragma once
// The repositories' own error values, and the one translation of Tessarin's not-found into them.

#include "orm/base/error.h"

namespace repositories {

inline const orm::Error ErrNotFound{"nicht gefunden"};
inline const orm::Error ErrNonceUsed{"nonce bereits verwendet"};

// ErrNotFound for an error that is (or wraps) Tessarin's not-found; any other error unchanged.
orm::Error translate(const orm::Error& err);

template <class T>
orm::Result<T> translate(orm::Result<T> r) {
  if (!r) return orm::fail(translate(r.error()));
  return r;
}

}  // namespace repositories
