#pragma once

#include <vector>

#include "internal/core/domain/records.h"
#include "orm/sql/db.h"

namespace repositories {

// Blocklist entries and global country blocks.
class BlocklistRepository {
 public:
  explicit BlocklistRepository(orm::DB& db) : db_(&db) {}

  orm::Status Create(const orm::Context& ctx, domain::BlocklistEntry& entry) const;
  orm::Status Delete(const orm::Context& ctx, const orm::ID& id) const;
  // Newest first.
  orm::Result<std::vector<domain::BlocklistEntry>> FindAll(const orm::Context& ctx) const;

  orm::Status CreateCountry(const orm::Context& ctx, domain::CountryBlock& block) const;
  orm::Status DeleteCountry(const orm::Context& ctx, const orm::ID& id) const;
  // Newest first.
  orm::Result<std::vector<domain::CountryBlock>> FindAllCountries(const orm::Context& ctx) const;

 private:
  orm::DB* db_;
};

inline BlocklistRepository NewBlocklistRepository(orm::DB& db) { return BlocklistRepository(db); }

}  // namespace repositories
