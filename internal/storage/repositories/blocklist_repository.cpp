#include "internal/storage/repositories/blocklist_repository.h"

#include "internal/storage/repositories/errors.h"
#include "orm/crud/repo.h"

namespace repositories {

namespace {
orm::Repository<domain::BlocklistEntry> repo(orm::DB& db) {
  return orm::Repo<domain::BlocklistEntry>(db);
}
orm::Repository<domain::CountryBlock> countryRepo(orm::DB& db) {
  return orm::Repo<domain::CountryBlock>(db);
}
}  // namespace

orm::Status BlocklistRepository::Create(const orm::Context& ctx,
                                        domain::BlocklistEntry& entry) const {
  return repo(*db_).Insert(ctx, entry);
}

orm::Status BlocklistRepository::Delete(const orm::Context& ctx, const orm::ID& id) const {
  return translate(repo(*db_).Delete(ctx, id));
}

orm::Result<std::vector<domain::BlocklistEntry>> BlocklistRepository::FindAll(
    const orm::Context& ctx) const {
  return repo(*db_).Query(ctx).OrderBy("CreatedAt", orm::Dir::Desc).All();
}

orm::Status BlocklistRepository::CreateCountry(const orm::Context& ctx,
                                               domain::CountryBlock& block) const {
  return translate(countryRepo(*db_).Insert(ctx, block));
}

orm::Status BlocklistRepository::DeleteCountry(const orm::Context& ctx, const orm::ID& id) const {
  return translate(countryRepo(*db_).Delete(ctx, id));
}

orm::Result<std::vector<domain::CountryBlock>> BlocklistRepository::FindAllCountries(
    const orm::Context& ctx) const {
  return countryRepo(*db_).Query(ctx).OrderBy("CreatedAt", orm::Dir::Desc).All();
}

}  // namespace repositories
