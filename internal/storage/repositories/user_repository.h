#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/core/domain/records.h"
#include "orm/sql/db.h"

namespace repositories {

// Administrator accounts.
class UserRepository {
 public:
  explicit UserRepository(orm::DB& db) : db_(&db) {}

  orm::Status Create(const orm::Context& ctx, domain::User& user) const;
  orm::Status Update(const orm::Context& ctx, domain::User& user) const;
  orm::Status Delete(const orm::Context& ctx, const orm::ID& id) const;
  // Writes LastLoginAt alone, so a change made to the user meanwhile is kept.
  orm::Status TouchLastLogin(const orm::Context& ctx, const orm::ID& id, const orm::Time& at) const;
  orm::Result<domain::User> FindByID(const orm::Context& ctx, const orm::ID& id) const;
  // The name is compared as given, letter case included.
  orm::Result<domain::User> FindByUsername(const orm::Context& ctx,
                                           std::string_view username) const;
  // Oldest first.
  orm::Result<std::vector<domain::User>> FindAll(const orm::Context& ctx) const;
  orm::Result<int64_t> Count(const orm::Context& ctx) const;

 private:
  orm::DB* db_;
};

inline UserRepository NewUserRepository(orm::DB& db) { return UserRepository(db); }

}  // namespace repositories
