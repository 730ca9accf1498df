#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/domain/records.h"
#include "internal/storage/repositories/base_repository.h"

namespace repositories {

// Administrator accounts.
class UserRepository : private Base<domain::User> {
 public:
  explicit UserRepository(orm::DB& db) : Base(db) {}

  using Base::clock;
  using Base::Create;
  using Base::Delete;
  using Base::FindByID;
  using Base::Update;
  // Writes LastLoginAt alone, so a change made to the user meanwhile is kept.
  orm::Status TouchLastLogin(const orm::Context& ctx, const orm::ID& id, const orm::Time& at) const;
  // The name is compared as given, letter case included.
  orm::Result<domain::User> FindByUsername(const orm::Context& ctx,
                                           std::string_view username) const;
  // Oldest first.
  using Base::FindAll;
  orm::Result<int64_t> Count(const orm::Context& ctx) const;
};

}  // namespace repositories
