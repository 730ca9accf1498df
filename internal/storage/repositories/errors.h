#pragma once
// The repositories' own error values, the one translation of Tessarin's not-found into them, and
// Tessarin's write errors that reach callers through the repositories.

#include "orm/base/error.h"
#include "orm/crud/repo_core.h"
#include "orm/sql/no_record.h"

namespace repositories {

inline const orm::Error ErrNotFound{"nicht gefunden"};
inline const orm::Error ErrNonceUsed{"nonce bereits verwendet"};

// Tessarin's values themselves, not copies: callers tell errors apart with orm::is.
inline const orm::Error& ErrNoRecord = orm::ErrNoRecord;
inline const orm::Error& ErrRefTargetMissing = orm::ErrRefTargetMissing;
inline const orm::Error& ErrStillReferenced = orm::ErrStillReferenced;
inline const orm::Error& ErrVersionConflict = orm::ErrVersionConflict;

// ErrNotFound for an error that is (or wraps) Tessarin's not-found; any other error unchanged.
orm::Error translate(const orm::Error& err);

template <class T>
orm::Result<T> translate(orm::Result<T> r) {
  if (!r) return orm::fail(translate(r.error()));
  return r;
}

}  // namespace repositories
