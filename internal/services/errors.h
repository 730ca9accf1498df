#pragma once
// The storage errors a caller of the services tells apart, so that callers need not reach below
// the services. They are the repositories' and Tessarin's values themselves (orm::is compares
// identity); each service header declares its own errors beside it.

#include "internal/storage/repositories/errors.h"
#include "orm/sql/queryer.h"

namespace services {

inline const orm::Error& ErrNotFound = repositories::ErrNotFound;
inline const orm::Error& ErrNoRecord = repositories::ErrNoRecord;
inline const orm::Error& ErrRefTargetMissing = repositories::ErrRefTargetMissing;
inline const orm::Error& ErrStillReferenced = repositories::ErrStillReferenced;
inline const orm::Error& ErrVersionConflict = repositories::ErrVersionConflict;

// Whether the database refused the write for a unique index, as its driver classified it.
inline bool IsUniqueViolation(const orm::Error& err) {
  const orm::DbErrorInfo* info = orm::dbErrorInfo(err);
  return info && info->kind == orm::DbErrorKind::Unique;
}

}  // namespace services
