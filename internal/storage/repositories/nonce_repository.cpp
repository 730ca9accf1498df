#include "internal/storage/repositories/nonce_repository.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "orm/sql/queryer.h"

namespace repositories {

namespace {
// The nonce's unique index is what tells a replay apart. The drivers classify the error; the
// words cover a driver that does not.
bool isUniqueViolation(const orm::Error& err) {
  if (const auto* info = orm::dbErrorInfo(err); info && info->kind == orm::DbErrorKind::Unique)
    return true;
  std::string text = err.text();
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("unique") != std::string::npos || text.find("duplicate") != std::string::npos;
}
}  // namespace

orm::Status NonceRepository::Consume(const orm::Context& ctx, std::string_view value,
                                     const orm::Time& expiresAt) const {
  domain::Nonce n{.Value = std::string(value), .ExpiresAt = expiresAt};
  auto st = Create(ctx, n);
  if (!st && isUniqueViolation(st.error())) return orm::fail(ErrNonceUsed);
  return st;
}

orm::Result<int64_t> NonceRepository::DeleteExpired(const orm::Context& ctx) const {
  return repo().Query(ctx).Where(orm::Lt("ExpiresAt", clock().now())).Delete();
}

}  // namespace repositories
