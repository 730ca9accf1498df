/*
 * Joins two kinds of record on one handle: entries come through inheritance, countries through a
 * member, because both need the same operation names.
 */
#pragma once

#include <vector>

#include "internal/domain/records.h"
#include "internal/storage/repositories/base_repository.h"

namespace repositories {

// Blocklist entries and global country blocks.
class BlocklistRepository : private Base<domain::BlocklistEntry, orm::Dir::Desc> {
 public:
  explicit BlocklistRepository(orm::DB& db) : Base(db), countries_(db) {}

  using Base::Create;
  using Base::Delete;
  // Newest first.
  using Base::FindAll;

  orm::Status CreateCountry(const orm::Context& ctx, domain::CountryBlock& block) const;
  orm::Status DeleteCountry(const orm::Context& ctx, const orm::ID& id) const;
  // Newest first.
  orm::Result<std::vector<domain::CountryBlock>> FindAllCountries(const orm::Context& ctx) const;

 private:
  // Keeps only a pointer to the database, like the inherited Base, so the handle must outlive this
  // object.
  Base<domain::CountryBlock, orm::Dir::Desc> countries_;
};

}  // namespace repositories
